// The outside pages: which address each command opens, the release page of the known latest Core
// version, and the refusals and failures each one answers with.
#include "commands/external_page_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/navigation.h"
#include "commands/ipc_dispatcher.h"
#include "support/fake_application.h"
#include "unit/app/shell_fakes.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using testing::AnswerLog;
using testing::RecordingOpener;

// Sends calls through the real dispatcher with a recording opener in place of a browser. A test
// looks at three things afterwards: the answer, the addresses handed to the opener and the text of
// the startup log. The opener is shared with the navigation controller, so a test can change its
// reply between calls.
class ExternalPageCommandsTest : public testing::ResponderMisuseGuard {
 protected:
  void SetUp() override {
    // This override replaces the base class's set-up, so the base version has to be called by
    // name.
    ResponderMisuseGuard::SetUp();
    app_.controllers().manage(std::make_shared<NavigationController>(opener_));
    app_.controllers().manage(std::make_shared<CoreUpdateController>(make_default_core_update_status()));
  }

  // Reads the whole status, changes one field and stores it back, which leaves the other fields as
  // they were. The release notes command sees the new version through the same controller.
  void set_latest_core_version(std::optional<std::string> version) {
    auto controller = get_core_update_controller_state(app_);
    auto status = read_core_update_status(*controller);
    status.latest_version = std::move(version);
    set_core_update_status(*controller, status);
  }

  // Draining before the answers are read lets this helper serve commands that answer at once and
  // commands that answer later. A missing answer is reported as a failure and replaced by an empty
  // one, so front() is not called on an empty list.
  CallAnswer invoke(std::string_view command) {
    AnswerLog log;
    EXPECT_TRUE(handle_ipc_invoke(command, nlohmann::json::object(), app_, log.responder(), runtime_.runtime));
    runtime_.drain();
    const auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? CallAnswer{} : answers.front();
  }

  // Lists the first argument of each recorded command, oldest first. The list keeps growing
  // through a test, so back() is the latest address.
  std::vector<std::string> opened() const {
    std::vector<std::string> addresses;
    for (const auto& command : opener_->commands()) addresses.push_back(command.arguments.at(0));
    return addresses;
  }

  // Gives an empty string when the log does not exist, because reading from a stream that failed
  // to open yields no characters.
  std::string log_text() const {
    std::ifstream in(app_.app_data_dir() / "logs" / "desktop-startup.jsonl");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::FakeApplication app_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  testing::ManualRuntime runtime_;
};

TEST_F(ExternalPageCommandsTest, FixedPagesOpenTheirAddressesAndAnswerNothing) {
  const struct {
    std::string_view command;
    std::string address;
  } cases[] = {
      {"desktop_open_desktop_release_notes", "https://orvel.example/tavren/download"},
      {"desktop_open_release_page", "https://orvel.example/tavren/download"},
      {"desktop_open_issue_page", "https://code.orvel.example/orvel/orvel-tavren-desktop/issues/new/choose"},
      {"desktop_open_core_release_notes", "https://code.orvel.example/orvel/orvel-tavren/releases"},
  };
  for (const auto& item : cases) {
    // Earlier rows have already opened pages, so the check is for one more address than before,
    // not for a total of one.
    const auto before = opened().size();
    EXPECT_EQ(invoke(item.command), (CallAnswer{true, "null"})) << item.command;
    ASSERT_EQ(opened().size(), before + 1) << item.command;
    EXPECT_EQ(opened().back(), item.address) << item.command;
  }
}

// An alpha version, written "-alpha.2" or "a2", goes under tag/alpha/, while a release candidate
// goes directly under tag/. A version that is absent, empty, longer than 64 characters or holding
// a character such as "+" or "/" falls back to the list of releases.
TEST_F(ExternalPageCommandsTest, TheCoreReleasePageFollowsTheLatestKnownVersion) {
  const std::string releases = "https://code.orvel.example/orvel/orvel-tavren/releases";
  const struct {
    std::optional<std::string> latest;
    std::string address;
  } cases[] = {
      {std::nullopt, releases},
      {"3.1.0", releases + "/tag/v3.1.0"},
      {"3.1.0-alpha.2", releases + "/tag/alpha/v3.1.0-alpha.2"},
      {"3.1.0a2", releases + "/tag/alpha/v3.1.0a2"},  // the version text appended as stored
      {"3.1.0-rc.1", releases + "/tag/v3.1.0-rc.1"},
      {"3.1.0+build.5", releases},  // "+" is not a tag character
      {"3.1.0/../x", releases},
      {"", releases},
      {std::string(64, '1'), releases + "/tag/v" + std::string(64, '1')},
      {std::string(65, '1'), releases},
  };
  for (const auto& item : cases) {
    set_latest_core_version(item.latest);
    // The address function is checked on its own first, then the command, which takes the version
    // from the controller.
    EXPECT_EQ(core_release_page_url(item.latest), item.address) << item.latest.value_or("<none>");
    invoke("desktop_open_core_release_notes");
    EXPECT_EQ(opened().back(), item.address) << item.latest.value_or("<none>");
  }
}

// The prefix is judged with its final slash, so an address ending in "/orvel" counts as outside
// the project. After the prefix there must be 1 to 200 permitted characters: 200 letters pass,
// while 201, none or a space give the invalid-address text. An empty rejection means the address
// is accepted.
TEST_F(ExternalPageCommandsTest, ReleaseAddressesOutsideTheProjectOrWithOtherCharactersAreRefused) {
  const struct {
    std::string address;
    std::optional<std::string_view> rejection;
  } cases[] = {
      {"https://code.orvel.example/orvel/orvel-tavren/releases/tag/v3.1.0", std::nullopt},
      {"https://code.orvel.example/orvel/", release_address_invalid_text},
      {"https://code.orvel.example/orvel/a b", release_address_invalid_text},
      {"https://code.orvel.example/orvel/" + std::string(201, 'a'), release_address_invalid_text},
      {"https://code.orvel.example/orvel/" + std::string(200, 'a'), std::nullopt},
      {"https://code.orvel.example/other/x", project_release_only_text},
      {"https://code.orvel.example/orvel", project_release_only_text},
      {"http://code.orvel.example/orvel/x", project_release_only_text},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(check_project_release_address(item.address), item.rejection) << item.address;
  }
  EXPECT_EQ(open_fixed_https_page(app_, "http://orvel.example/tavren/download"),
            std::unexpected(std::string(fixed_https_only_text)));
  EXPECT_TRUE(opened().empty()) << "a refused address starts nothing";
}

TEST_F(ExternalPageCommandsTest, AFailingHandOffRejectsExceptTheReleasePageWhichOnlyRecordsIt) {
  // This reply stays in force for the calls that follow, until another one is set below.
  opener_->answer(std::unexpected(platform::OpenerFailure::rejected));
  const std::string rejected = R"("The operating system rejected opening this link in the default browser.")";
  EXPECT_EQ(invoke("desktop_open_desktop_release_notes"), (CallAnswer{false, rejected}));
  EXPECT_EQ(invoke("desktop_open_issue_page"), (CallAnswer{false, rejected}));
  EXPECT_EQ(invoke("desktop_open_core_release_notes"), (CallAnswer{false, rejected}));
  // Has to come before the release page command. The log accumulates, so after that call the code
  // would be found whoever wrote it.
  EXPECT_EQ(log_text().find("desktop_update_release_page_failed"), std::string::npos);

  // The opener still refuses here, yet the page gets a normal empty answer. The failure shows only
  // in the log.
  EXPECT_EQ(invoke("desktop_open_release_page"), (CallAnswer{true, "null"}));
  const auto log = log_text();
  EXPECT_NE(log.find(R"("event":"desktop_self_update","outcome":"failed","code":"desktop_update_release_page_failed")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The Desktop download page could not be opened in a browser."), std::string::npos);

  opener_->answer(std::unexpected(platform::OpenerFailure::could_not_start));
  EXPECT_EQ(invoke("desktop_open_issue_page"),
            (CallAnswer{false, R"("The operating system could not start the default browser.")"}));
}

}  // namespace
}  // namespace tavren
