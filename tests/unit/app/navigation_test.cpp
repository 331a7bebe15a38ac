#include "app/navigation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/shell_view.h"
#include "support/fake_application.h"
#include "unit/app/shell_fakes.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::FakeShellWindow;
using testing::RecordingOpener;

constexpr std::string_view dashboard = "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def";

Url url_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) throw std::invalid_argument("test URL does not parse: " + std::string(text));
  return *url;
}

class NavigationTest : public ::testing::Test {
 protected:
  NavigationTest() {
    app.controllers().manage(controller);
    app.controllers().manage(std::make_shared<NativeFrontendUrl>());
  }

  void allow_dashboard(std::string_view text) {
    auto hand_off = controller->begin_hand_off();
    hand_off.exchange_allowed_dashboard_url(url_of(text));
  }

  std::vector<std::string> opened_addresses() const {
    std::vector<std::string> addresses;
    for (const auto& command : opener->commands()) {
      EXPECT_EQ(command.program, "xdg-open");
      EXPECT_EQ(command.arguments.size(), 1u);
      if (!command.arguments.empty()) addresses.push_back(command.arguments.front());
    }
    return addresses;
  }

  FakeApplication app;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<NavigationController> controller = std::make_shared<NavigationController>(opener);
};

TEST_F(NavigationTest, NavigationRules) {
  struct Case {
    const char* url;
    bool allowed;
    const char* opened;  // the address handed to the browser, or null
  };
  const Case cases[] = {
      // The application's own page, at any path.
      {"tavren://localhost/index.html", true, nullptr},
      {"tavren://localhost/", true, nullptr},
      {"tavren://localhost", true, nullptr},
      {"tavren://localhost/settings/deep?tab=1#part", true, nullptr},
      {"TAVREN://localhost/index.html", true, nullptr},
      // Look-alikes of the application's origin.
      {"tavren://LOCALHOST/index.html", false, nullptr},
      {"tavren://localhost:8080/index.html", false, nullptr},
      {"tavren://localhost:0/index.html", false, nullptr},
      {"tavren://user@localhost/index.html", false, nullptr},
      {"tavren://user:secret@localhost/index.html", false, nullptr},
      {"tavren://localhost.evil/index.html", false, nullptr},
      {"tavren://evil.localhost/index.html", false, nullptr},
      {"tavren:///index.html", false, nullptr},
      {"tavren:index.html", false, nullptr},
      {"http://tavren.localhost/index.html", false, nullptr},
      {"https://tavren.localhost/index.html", false, nullptr},
      // The allowed dashboard's origin, in every spelling the parser normalises to it.
      {"http://127.0.0.1:43117/", true, nullptr},
      {"http://127.0.0.1:43117/inbox?desktop_embed=1#tavren-token=tvds.x.y", true, nullptr},
      {"HTTP://127.0.0.1:43117/", true, nullptr},
      {"http://127.1:43117/", true, nullptr},
      {"http://2130706433:43117/", true, nullptr},
      {"http://0x7f.0.0.1:43117/", true, nullptr},
      // Any other loopback address, port, scheme or credentials.
      {"http://127.0.0.1:43118/", false, nullptr},
      {"http://127.0.0.1/", false, nullptr},
      {"http://127.0.0.1:80/", false, nullptr},
      {"http://127.0.0.1:0/", false, nullptr},
      {"http://localhost:43117/", false, nullptr},
      {"http://localhost.:43117/", false, nullptr},
      {"http://[::1]:43117/", false, nullptr},
      {"http://127.0.0.2:43117/", false, nullptr},
      {"http://user@127.0.0.1:43117/", false, nullptr},
      {"http://:secret@127.0.0.1:43117/", false, nullptr},
      {"https://127.0.0.1:43117/", false, nullptr},
      {"ws://127.0.0.1:43117/", false, nullptr},
      // Outside pages go to the browser instead, in their normalised form.
      {"https://example.com/docs", false, "https://example.com/docs"},
      {"https://Example.COM/Docs?q=a b", false, "https://example.com/Docs?q=a%20b"},
      {"http://example.com/", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"data:text/html,<p>x</p>", false, nullptr},
      {"about:blank", false, nullptr},
  };
  allow_dashboard(dashboard);
  for (const auto& test : cases) {
    const auto before = opener->commands().size();
    EXPECT_EQ(check_navigation_request(app, std::string_view(test.url)), test.allowed) << test.url;
    const auto commands = opener->commands();
    if (test.opened == nullptr) {
      EXPECT_EQ(commands.size(), before) << test.url;
    } else {
      ASSERT_EQ(commands.size(), before + 1) << test.url;
      EXPECT_EQ(commands.back(), platform::default_browser_command(test.opened)) << test.url;
    }
  }
}

TEST_F(NavigationTest, NoLoopbackPageBeforeAnyDashboardHandOff) {
  EXPECT_FALSE(check_navigation_request(app, std::string_view("http://127.0.0.1:43117/")));
  EXPECT_TRUE(check_navigation_request(app, std::string_view("tavren://localhost/index.html")));

  allow_dashboard(dashboard);
  EXPECT_TRUE(check_navigation_request(app, std::string_view("http://127.0.0.1:43117/")));
  controller->clear_dashboard_urls();
  EXPECT_FALSE(check_navigation_request(app, std::string_view("http://127.0.0.1:43117/")));
}

TEST_F(NavigationTest, WithoutAControllerOnlyTheApplicationPageIsAllowed) {
  FakeApplication bare;
  EXPECT_TRUE(check_navigation_request(bare, std::string_view("tavren://localhost/index.html")));
  EXPECT_FALSE(check_navigation_request(bare, std::string_view("http://127.0.0.1:43117/")));
}

TEST_F(NavigationTest, AnAddressThatDoesNotParseIsRefused) {
  EXPECT_FALSE(check_navigation_request(app, std::string_view("not a url")));
  EXPECT_FALSE(check_navigation_request(app, std::string_view("")));
  EXPECT_TRUE(opener->commands().empty());
}

TEST_F(NavigationTest, NewWindowsAreNeverMade) {
  EXPECT_FALSE(handle_new_window_request(app, "https://example.com/blank-target"));
  EXPECT_FALSE(handle_new_window_request(app, "tavren://localhost/index.html"));
  EXPECT_FALSE(handle_new_window_request(app, "http://127.0.0.1:43117/"));
  EXPECT_FALSE(handle_new_window_request(app, "about:blank"));
  EXPECT_EQ(opened_addresses(), std::vector<std::string>{"https://example.com/blank-target"});
}

TEST(ExternalLinkTest, Rules) {
  struct Case {
    std::string link;
    const char* refusal;  // null when the link passes
  };
  const std::string long_path(8192 - std::string("https://example.com/").size(), 'a');
  const Case cases[] = {
      {"", "The external link is missing or too large."},
      {"https://example.com/" + long_path, nullptr},
      {"https://example.com/" + long_path + "a", "The external link is missing or too large."},
      {"not a url", "The external link is malformed."},
      {"https://", "The external link is malformed."},
      {"/relative/path", "The external link is malformed."},
      {"https://exa mple.com/", "The external link is malformed."},
      {"http://example.com/", "Only HTTPS external links can be opened."},
      {"javascript:alert(1)", "Only HTTPS external links can be opened."},
      {"file:///etc/passwd", "Only HTTPS external links can be opened."},
      {"tavren://localhost/index.html", "Only HTTPS external links can be opened."},
      {"https://user@example.com/", "The external link must not include credentials."},
      {"https://:secret@example.com/", "The external link must not include credentials."},
      {"https://user:secret@127.0.0.1/", "The external link must not include credentials."},
      {"https://127.0.0.1/", "Loopback addresses cannot be opened as external links."},
      {"https://localhost/", "Loopback addresses cannot be opened as external links."},
      {"https://[::1]/", "Loopback addresses cannot be opened as external links."},
      {"https://127.1/", "Loopback addresses cannot be opened as external links."},
      {"https://2130706433/", "Loopback addresses cannot be opened as external links."},
      {"https://127.0.0.2:8443/x", "Loopback addresses cannot be opened as external links."},
      {"https://LOCALHOST:8443/", "Loopback addresses cannot be opened as external links."},
      {"https://localhost./", "Loopback addresses cannot be opened as external links."},
      {"https://dashboard.localhost/", "Loopback addresses cannot be opened as external links."},
      {"https://0.0.0.0/", "Loopback addresses cannot be opened as external links."},
      {"https://0/", "Loopback addresses cannot be opened as external links."},
      {"https://[::]/", "Loopback addresses cannot be opened as external links."},
      {"https://[0:0:0:0:0:0:0:1]/", "Loopback addresses cannot be opened as external links."},
      {"https://[::ffff:127.0.0.1]/", "Loopback addresses cannot be opened as external links."},
      {"https://example.com/", nullptr},
      {"HTTPS://Example.com/Path", nullptr},
      {"  https://example.com/  ", nullptr},
      {"https://localhost.example.com/", nullptr},
      {"https://notlocalhost/", nullptr},
      {"https://128.0.0.1/", nullptr},
      {"https://[::ffff:8.8.8.8]/", nullptr},
      {"https://[2001:db8::1]/", nullptr},
      {"https://[::2]/", nullptr},
  };
  for (const auto& test : cases) {
    const auto checked = check_external_link(test.link);
    const auto label = test.link.substr(0, 80);
    if (test.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value()) << label << ": " << (checked ? "" : checked.error());
    } else {
      ASSERT_FALSE(checked.has_value()) << label;
      EXPECT_EQ(checked.error(), test.refusal) << label;
    }
  }
}

TEST_F(NavigationTest, ExternalLinkOpensItsNormalisedForm) {
  open_external_link(app, "  HTTPS://Example.COM/a b\t/c?x='1'#frag  ");
  EXPECT_EQ(opened_addresses(), std::vector<std::string>{"https://example.com/a%20b/c?x=%271%27#frag"});
}

TEST_F(NavigationTest, RefusedExternalLinkStartsNothing) {
  open_external_link(app, "http://example.com/");
  open_external_link(app, "https://localhost/");
  EXPECT_TRUE(opener->commands().empty());
}

TEST_F(NavigationTest, BrowserFailureAlertsInTheMainWindow) {
  auto window = std::make_shared<FakeShellWindow>();
  app.controllers().manage<ShellWindow>(window);
  opener->answer(std::unexpected(platform::OpenerFailure::rejected));

  open_external_link(app, "https://example.com/");
  ASSERT_EQ(window->operations.size(), 1u);
  EXPECT_EQ(window->operations.front(),
            "eval:window.alert('Your browser could not be opened. Try the link again. If it fails again, check your "
            "default browser in system settings.');");

  opener->answer({});
  open_external_link(app, "https://example.com/");
  EXPECT_EQ(window->operations.size(), 1u) << "no alert after a successful hand-off";
}

TEST_F(NavigationTest, BrowserFailureWithoutAWindowIsQuiet) {
  opener->answer(std::unexpected(platform::OpenerFailure::could_not_start));
  open_external_link(app, "https://example.com/");
  EXPECT_EQ(opener->commands().size(), 1u);
}

TEST(BrowserOpenerTest, FailureSentences) {
  RecordingOpener opener;
  EXPECT_TRUE(open_in_default_browser(opener, "https://example.com/").has_value());
  opener.answer(std::unexpected(platform::OpenerFailure::rejected));
  EXPECT_EQ(open_in_default_browser(opener, "https://example.com/").error(),
            "The operating system rejected opening this link in the default browser.");
  opener.answer(std::unexpected(platform::OpenerFailure::could_not_start));
  EXPECT_EQ(run_browser_opener(opener, {"xdg-open", {"https://example.com/"}}).error(),
            "The operating system could not start the default browser.");
}

TEST_F(NavigationTest, TheApplicationsOpenerIsTheControllers) {
  ASSERT_TRUE(open_in_default_browser(app, "https://example.com/x").has_value());
  EXPECT_EQ(opened_addresses(), std::vector<std::string>{"https://example.com/x"});
}

TEST_F(NavigationTest, OnlyTheFirstConfiguredPageLoadIsCaptured) {
  EXPECT_EQ(read_native_frontend_url(app), std::nullopt);
  handle_page_load(app, dashboard);
  handle_page_load(app, "tavren://localhost:9/index.html");
  EXPECT_EQ(read_native_frontend_url(app), std::nullopt);

  handle_page_load(app, "tavren://localhost/index.html");
  EXPECT_FALSE(capture_native_frontend_url(app, url_of("tavren://localhost/other.html")));
  const auto captured = read_native_frontend_url(app);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->href(), "tavren://localhost/index.html");
}

TEST(NativeFrontendCaptureTest, NeedsTheRecordAndAConfiguredPage) {
  const auto page = url_of("tavren://localhost/index.html");

  FakeApplication without_record;
  EXPECT_FALSE(capture_native_frontend_url(without_record, page));
  EXPECT_EQ(read_native_frontend_url(without_record), std::nullopt);

  FakeApplication without_page;
  without_page.mutable_configuration().main_window.page.clear();
  without_page.controllers().manage(std::make_shared<NativeFrontendUrl>());
  EXPECT_FALSE(is_configured_native_frontend_url(without_page, page));
  EXPECT_FALSE(capture_native_frontend_url(without_page, page));

  FakeApplication configured;
  configured.controllers().manage(std::make_shared<NativeFrontendUrl>());
  EXPECT_TRUE(is_configured_native_frontend_url(configured, page));
  EXPECT_FALSE(is_configured_native_frontend_url(configured, url_of("tavren://u@localhost/index.html")));
  EXPECT_TRUE(capture_native_frontend_url(configured, page));
}

TEST_F(NavigationTest, HandOffSwapsTheAllowedAddressAndKeepsTheLastNavigated) {
  {
    auto hand_off = controller->begin_hand_off();
    EXPECT_EQ(hand_off.last_navigated_url(), std::nullopt);
    EXPECT_EQ(hand_off.exchange_allowed_dashboard_url(url_of(dashboard)), std::nullopt);
    hand_off.set_last_navigated_url(url_of(dashboard));
  }
  EXPECT_EQ(controller->allowed_dashboard_url()->href(), dashboard);
  {
    auto hand_off = controller->begin_hand_off();
    EXPECT_EQ(hand_off.last_navigated_url()->href(), dashboard);
    const auto previous = hand_off.exchange_allowed_dashboard_url(url_of("http://127.0.0.1:5000/"));
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->href(), dashboard);
    hand_off.exchange_allowed_dashboard_url(previous);  // a refused navigation puts it back
  }
  EXPECT_EQ(controller->allowed_dashboard_url()->href(), dashboard);
  controller->clear_dashboard_urls();
  EXPECT_EQ(controller->allowed_dashboard_url(), std::nullopt);
  EXPECT_EQ(controller->begin_hand_off().last_navigated_url(), std::nullopt);
}

TEST_F(NavigationTest, HandOffsRunOneAtATimeWhileTheFilterKeepsReading) {
  std::atomic<bool> second_started{false};
  auto first = controller->begin_hand_off();
  first.exchange_allowed_dashboard_url(url_of(dashboard));

  std::jthread second([&] {
    auto hand_off = controller->begin_hand_off();
    second_started = true;
  });
  // While the first hand-off runs, the navigation filter still reads the allowed address.
  EXPECT_TRUE(check_navigation_request(app, std::string_view("http://127.0.0.1:43117/")));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_started);

  { auto done = std::move(first); }
  second.join();
  EXPECT_TRUE(second_started);
}

}  // namespace
}  // namespace tavren
