// A visible Core update session in the real program under a private desktop session, with the
// fake Core's approval gate on ("approval-gate.json" in its home asks for a password). The page is
// read and driven through the web engine's DevTools protocol: begin from the page, the approval
// form in the real window, a blank proof refused, a proof that goes through, the result screen;
// then "Use current version" during a second prompt ends that session with nothing run after it.
// The proof leaves no trace in the page, the diagnostic log, the program's output or any file.
#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "app/desktop_page.h"
#include "support/devtools_client.h"
#include "support/fake_core.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppHome;
using testing::eventually;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::RunningApp;

constexpr std::string_view app_page_prefix = "tavren://localhost/";
constexpr std::string_view approval_secret = "Orvel-E2E-Approval-7713";

// The update screen as the page shows it, or null while another screen shows.
constexpr const char* screen_expression = R"((() => {
  const card = document.querySelector('.startup-card');
  const shell = document.querySelector('.onboarding-shell');
  if (!card || !card.querySelector('.startup-progress-track[aria-label="Update progress"]')) return null;
  const form = card.querySelector('.update-proof-form');
  const error = card.querySelector('.startup-retry-exhausted');
  return {
    title: card.querySelector('h1').textContent,
    detail: card.querySelector('.update-session-detail').textContent,
    labels: card.querySelector('.startup-progress-labels').innerText.replace(/\s+/g, ' '),
    role: shell.getAttribute('role'),
    form: form ? card.querySelector('.update-proof-field span').textContent : null,
    approveDisabled: form ? form.querySelector('button[type=submit]').disabled : null,
    proofError: form && form.querySelector('.update-proof-error') ? form.querySelector('.update-proof-error').textContent : null,
    error: error ? error.textContent : null,
    buttons: [...card.querySelectorAll('.startup-actions button')].map((b) => b.textContent),
  };
})())";

class PageDriver {
 public:
  explicit PageDriver(std::uint16_t port) : port_(port) {}

  // A session with the application's page (fresh, so it survives the page reloading).
  std::optional<testing::DevToolsSession> session() {
    for (const auto& page : testing::devtools_pages(port_)) {
      if (page.url.starts_with(app_page_prefix)) return testing::DevToolsSession::connect(page.web_socket_url);
    }
    return std::nullopt;
  }

  std::optional<json> evaluate(std::string_view expression, bool await_promise = false) {
    auto page = session();
    if (!page) return std::nullopt;
    const auto result = page->call("Runtime.evaluate", {{"expression", expression},
                                                         {"returnByValue", true},
                                                         {"awaitPromise", await_promise}});
    if (!result || result->contains("exceptionDetails")) return std::nullopt;
    return (*result)["result"].value("value", json());
  }

  std::optional<json> invoke(std::string_view command, const json& args = json::object()) {
    return evaluate(testing::ipc_invoke_expression(command, args), true);
  }

  json screen() { return evaluate(screen_expression).value_or(json()); }

  // Waits until the update screen shows the title.
  json screen_titled(std::string_view title, std::chrono::seconds limit = 60s) {
    json shown;
    eventually([&] {
      shown = screen();
      return shown.is_object() && shown.value("title", "") == title;
    }, limit);
    return shown;
  }

  // A screenshot of the page as the window renders it, light or dark; whether it was written.
  bool screenshot(const fs::path& file, bool dark) {
    auto page = session();
    if (!page) return false;
    const json features = json::array({{{"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}}});
    if (!page->call("Emulation.setEmulatedMedia", {{"features", features}})) return false;
    std::this_thread::sleep_for(500ms);  // let the page draw in the new scheme
    const auto shot = page->call("Page.captureScreenshot", {{"format", "png"}});
    page->call("Emulation.setEmulatedMedia", {{"features", json::array()}});
    if (!shot || !shot->contains("data")) return false;
    const auto bytes = QByteArray::fromBase64(QByteArray::fromStdString((*shot)["data"].get<std::string>()));
    std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
    std::cout << "[ATTACHMENT|" << file.string() << "]" << std::endl;
    return fs::file_size(file) > 1000;
  }

 private:
  std::uint16_t port_;
};

// Every file under the folder whose bytes contain the text.
std::vector<fs::path> files_containing(const fs::path& folder, std::string_view text) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    if (testing::read_file(it->path()).find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

TEST(UpdateSessionEndToEnd, TheApprovalFormInTheRealWindowAndKeepingTheCurrentVersion) {
  const std::uint16_t debugging_port = testing::free_loopback_port();
  ASSERT_NE(debugging_port, 0);
  AppHome home;
  // A Core without a dashboard session: the window stays on the application's page.
  home.fake().reply(FakeCoreCommand::bootstrap, FakeCoreReply::document("bootstrap-minimal.json"));
  home.fake().write_home_file("approval-gate.json", testing::core_reply_text("approval-gate-password.json"));
  home.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port));
  RunningApp app(home, {}, RunningApp::StandardError::kept);
  ASSERT_TRUE(app.running());
  PageDriver page(debugging_port);
  fs::create_directories(TAVREN_E2E_SCREENSHOT_DIR);
  const fs::path shots(TAVREN_E2E_SCREENSHOT_DIR);

  ASSERT_TRUE(eventually([&] {
    const auto ready = page.evaluate("document.querySelector('.onboarding-card') !== null");
    return ready && *ready == true;
  }, 90s)) << "the application's page never showed; log: " << home.log_text();

  // Begin from the page: the approval form appears.
  const auto begun = page.invoke("desktop_begin_visible_core_update");
  ASSERT_TRUE(begun) << "the page could not call the command";
  EXPECT_EQ((*begun)["ok"], true) << begun->dump();
  json prompt = page.screen_titled("Tavren CLI needs your OK to update");
  ASSERT_TRUE(prompt.is_object()) << "no approval prompt: " << page.screen().dump() << "\nlog: " << home.log_text();
  EXPECT_EQ(prompt["detail"],
            "You turned on update approvals, so Orvel Tavren asks for your approval password before it changes anything.");
  EXPECT_EQ(prompt["labels"], "Waiting for approval 12%");
  EXPECT_EQ(prompt["form"], "Approval password");
  EXPECT_EQ(prompt["approveDisabled"], true) << "a blank proof cannot be sent from the form";
  EXPECT_TRUE(page.screenshot(shots / "update-awaiting-proof-light.png", false));
  EXPECT_TRUE(page.screenshot(shots / "update-awaiting-proof-dark.png", true));

  // A blank proof is refused with its sentence, and the prompt stays.
  const auto blank = page.invoke("desktop_submit_update_proof", {{"password", "   "}, {"totpCode", nullptr}});
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["error"], "Enter your local approval password to continue this update.");
  EXPECT_EQ(page.screen().value("title", ""), "Tavren CLI needs your OK to update");

  // The proof typed into the real window's field goes through.
  {
    auto typing = page.session();
    ASSERT_TRUE(typing);
    ASSERT_TRUE(typing->evaluate("document.querySelector('input[name=password]').focus(), true"));
    ASSERT_TRUE(typing->call("Input.insertText", {{"text", approval_secret}}));
  }
  ASSERT_TRUE(eventually([&] { return page.screen().value("approveDisabled", true) == false; }, 20s));
  ASSERT_TRUE(page.evaluate("document.querySelector('.update-proof-form button[type=submit]').click(), true"));
  json result;
  ASSERT_TRUE(eventually([&] {
    result = page.screen();
    return result.is_object() && (result["labels"] == "Finished 100%" || result["title"] == "The update didn't finish");
  }, 120s)) << "the session did not end: " << page.screen().dump() << "\nlog: " << home.log_text();
  EXPECT_EQ(result["title"], "Tavren CLI is already up to date") << result.dump();
  EXPECT_EQ(result["detail"], "This window is using a version chosen by your own setup, so this app leaves updates to it.");
  EXPECT_EQ(result["buttons"], json::array({"Open dashboard"}));

  // The proof left no trace: not in the page, the log, the program's output or any file.
  const auto page_text = page.evaluate("document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('|')");
  ASSERT_TRUE(page_text && page_text->is_string());
  EXPECT_EQ(page_text->get<std::string>().find(approval_secret), std::string::npos);
  EXPECT_EQ(home.log_text().find(approval_secret), std::string::npos);
  EXPECT_EQ(testing::read_file(home.stderr_path()).find(approval_secret), std::string::npos);
  EXPECT_EQ(files_containing(home.home(), approval_secret), std::vector<fs::path>{});

  // A second session: "Use current version" during the prompt ends it, and nothing runs after.
  const auto again = page.invoke("desktop_begin_visible_core_update");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true) << again->dump();
  ASSERT_TRUE(page.screen_titled("Tavren CLI needs your OK to update").is_object());
  // The way out is offered 20 s into the prompt.
  ASSERT_TRUE(eventually([&] { return page.screen()["buttons"] == json::array({"Use current version"}); }, 60s))
      << page.screen().dump();
  // What the Core update run records; a run after the abandon would rewrite it.
  const fs::path run_state = home.app_data_dir() / "core" / "update-state.json";
  const std::string run_state_before = testing::read_file(run_state);
  EXPECT_NE(run_state_before, "") << "the first session's run recorded nothing";
  ASSERT_TRUE(page.evaluate("[...document.querySelectorAll('.startup-actions button')].find((b) => b.textContent === 'Use current version').click(), true"));
  json kept = page.screen_titled("The update didn't finish");
  ASSERT_TRUE(kept.is_object()) << page.screen().dump();
  EXPECT_EQ(kept["role"], "alert");
  EXPECT_EQ(kept["detail"], "Your current Tavren CLI is still running. You can try the update again.");
  EXPECT_EQ(kept["error"], "You chose to keep using the current version. Try the update again when you want it.");
  EXPECT_EQ(kept["labels"], "Not finished Stopped");
  // The page waits for a dashboard address meanwhile (none comes from this Core), so it is busy.
  EXPECT_EQ(kept["buttons"], json::array({"Show diagnostic log", "Try update again", "Opening dashboard…"}));
  EXPECT_TRUE(page.screenshot(shots / "update-failed-light.png", false));
  EXPECT_TRUE(page.screenshot(shots / "update-failed-dark.png", true));

  // The prompt is gone: a late proof finds nothing waiting, and no Core update ran.
  const auto late = page.invoke("desktop_submit_update_proof", {{"password", "late proof"}, {"totpCode", nullptr}});
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["error"], "No Core update is waiting for approval proof.");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(testing::read_file(run_state), run_state_before) << "a Core update ran after the session ended";
  const auto session = page.invoke("desktop_get_update_session");
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["value"]["phase"], "failed");
  // And a new update is not held back by the abandoned one.
  EXPECT_TRUE(eventually([&] {
    const auto next = page.invoke("desktop_begin_visible_core_update");
    return next && (*next)["ok"] == true;
  }, 30s));
  page.invoke("desktop_abandon_visible_update");
  app.stop();
}

}  // namespace
}  // namespace tavren
