/*
 * Checks how an authenticated dashboard address is validated, loaded into the desktop window or
 * passed to the default browser, and how the window is taken back to the application's own page.
 * Most tests call the hand-off functions on a fake application and then compare the calls noted by
 * a recording window or opener. The state they share is a pair of addresses in
 * NavigationController, the one the navigation filter admits and the one last loaded: a successful
 * hand-off sets both, a refused one leaves both as they were, and a restore clears both. Two tests
 * use real threads to pin down locking and queue order. The probe tests at the end are built only
 * with TAVREN_TEST_HOOKS.
 */
#include "app/dashboard_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "support/fake_application.h"
#include "support/private_page_reader.h"
#include "support/scoped_environment.h"
#include "unit/app/handoff_test_support.h"
#include "unit/app/shell_fakes.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::diagnostic_events;
using testing::event_fields;
using testing::FakeApplication;
using testing::finish_or_abort;
using testing::MainLoopApplication;
using testing::RecordingOpener;
using testing::RecordingShellWindow;
using testing::ScopedVariable;

// Both addresses are valid and already in normalised form. They differ in port and token, so a
// comparison of hrefs tells which of the two a hand-off left behind.
constexpr std::string_view dashboard = "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def";
constexpr std::string_view other_dashboard = "http://127.0.0.1:51000/?desktop_embed=1#tavren-token=tvds.xyz.uvw";

// Throws when the text does not parse, so a mistyped address in a test table stops that test with
// the text in the message instead of dereferencing an empty result.
Url url_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) throw std::invalid_argument("test URL does not parse: " + std::string(text));
  return *url;
}

// Appends the token unescaped, so a case can put blanks, slashes or raw bytes into the fragment
// and leave the treatment of them to the parser.
std::string with_token(std::string_view token) {
  return "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=" + std::string(token);
}

// Each row differs from a good address in one respect where it can, and names the exact refusal
// text, so a row also shows which check answers first.
TEST(DashboardHandoffValidationTest, AcceptsOnlyTheCanonicalAuthenticatedLoopbackAddress) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string_view> refusal;  // none: accepted
  };
  // The prefix is 60 bytes long: 53 up to and including "tavren-token=" and 7 for "tvds.a.". The
  // 8193-byte case therefore adds 8133 letters. The 8192-byte case passes the size check, but its
  // token is 8139 bytes, above the limit of 4096, so it is refused later with the session text.
  const std::string long_prefix = with_token("tvds.a.");
  const Case cases[] = {
      {"canonical", std::string(dashboard), std::nullopt},
      {"scheme and host in upper case", "HTTP://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       std::nullopt},
      {"no path is the root path", "http://127.0.0.1:43117?desktop_embed=1#tavren-token=tvds.abc.def", std::nullopt},
      {"dot segment", "http://127.0.0.1:43117/./?desktop_embed=1#tavren-token=tvds.abc.def", std::nullopt},
      {"short IPv4 form", "http://127.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def", std::nullopt},
      {"empty credentials vanish", "http://@127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def", std::nullopt},
      {"token parts with _ and -", with_token("tvds.A-b_9.Z_-0"), std::nullopt},
      {"token of 4096 bytes", with_token("tvds.a." + std::string(4096 - 7, 'b')), std::nullopt},

      {"empty", "", dashboard_handoff_too_large_text},
      {"8193 bytes", long_prefix + std::string(8193 - long_prefix.size(), 'b'), dashboard_handoff_too_large_text},
      {"8192 bytes pass the size check", long_prefix + std::string(8192 - long_prefix.size(), 'b'),
       dashboard_handoff_session_invalid_text},

      {"not a URL", "dashboard", dashboard_handoff_malformed_text},
      {"relative", "/?desktop_embed=1#tavren-token=tvds.abc.def", dashboard_handoff_malformed_text},
      {"port out of range", "http://127.0.0.1:65536/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_malformed_text},
      {"no host", "http://:43117/?desktop_embed=1#tavren-token=tvds.abc.def", dashboard_handoff_malformed_text},

      {"no port", "http://127.0.0.1/?desktop_embed=1#tavren-token=tvds.abc.def", dashboard_handoff_port_text},
      {"port 80 is the default", "http://127.0.0.1:80/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_port_text},
      {"https on its default port", "https://127.0.0.1:443/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_port_text},
      {"opaque scheme without port", "tavren://localhost/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_port_text},

      {"port 0", "http://127.0.0.1:0/?desktop_embed=1#tavren-token=tvds.abc.def", dashboard_handoff_not_loopback_text},
      {"https", "https://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"ws", "ws://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def", dashboard_handoff_not_loopback_text},
      {"localhost", "http://localhost:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"other loopback address", "http://127.0.0.2:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"IPv6 loopback", "http://[::1]:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"any address", "http://0.0.0.0:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"look-alike name", "http://127.0.0.1.example:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"user name", "http://user@127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"password only", "http://:secret@127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"inbox path", "http://127.0.0.1:43117/inbox?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},
      {"double slash path", "http://127.0.0.1:43117//?desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_not_loopback_text},

      {"no query", "http://127.0.0.1:43117/#tavren-token=tvds.abc.def", dashboard_handoff_query_text},
      {"empty query", "http://127.0.0.1:43117/?#tavren-token=tvds.abc.def", dashboard_handoff_query_text},
      {"second parameter", "http://127.0.0.1:43117/?desktop_embed=1&x=2#tavren-token=tvds.abc.def",
       dashboard_handoff_query_text},
      {"parameter before", "http://127.0.0.1:43117/?x=2&desktop_embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_query_text},
      {"trailing ampersand", "http://127.0.0.1:43117/?desktop_embed=1&#tavren-token=tvds.abc.def",
       dashboard_handoff_query_text},
      {"other value", "http://127.0.0.1:43117/?desktop_embed=true#tavren-token=tvds.abc.def",
       dashboard_handoff_query_text},
      {"other spelling", "http://127.0.0.1:43117/?Desktop_Embed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_query_text},
      {"encoded spelling", "http://127.0.0.1:43117/?desktop%5Fembed=1#tavren-token=tvds.abc.def",
       dashboard_handoff_query_text},

      {"no fragment", "http://127.0.0.1:43117/?desktop_embed=1", dashboard_handoff_session_missing_text},
      {"empty fragment", "http://127.0.0.1:43117/?desktop_embed=1#", dashboard_handoff_session_missing_text},
      {"other key", "http://127.0.0.1:43117/?desktop_embed=1#token=tvds.abc.def", dashboard_handoff_session_missing_text},
      {"key in other case", "http://127.0.0.1:43117/?desktop_embed=1#Tavren-token=tvds.abc.def",
       dashboard_handoff_session_missing_text},
      {"key without =", "http://127.0.0.1:43117/?desktop_embed=1#tavren-token", dashboard_handoff_session_missing_text},

      {"nothing after the key", with_token(""), dashboard_handoff_session_invalid_text},
      {"two parts", with_token("tvds.abc"), dashboard_handoff_session_invalid_text},
      {"four parts", with_token("tvds.abc.def.ghi"), dashboard_handoff_session_invalid_text},
      {"empty second part", with_token("tvds..def"), dashboard_handoff_session_invalid_text},
      {"empty third part", with_token("tvds.abc."), dashboard_handoff_session_invalid_text},
      {"plus sign", with_token("tvds.ab+c.def"), dashboard_handoff_session_invalid_text},
      {"slash", with_token("tvds.abc.de/f"), dashboard_handoff_session_invalid_text},
      {"encoded blank", with_token("tvds.abc.d%20f"), dashboard_handoff_session_invalid_text},
      {"blank made into %20", with_token("tvds.abc.d f"), dashboard_handoff_session_invalid_text},
      {"other prefix", with_token("tvdx.abc.def"), dashboard_handoff_session_invalid_text},
      {"prefix in upper case", with_token("TVDS.abc.def"), dashboard_handoff_session_invalid_text},
      {"longer prefix", with_token("tvdsx.abc.def"), dashboard_handoff_session_invalid_text},
      {"a second key after the token", with_token("tvds.abc.def&x=1"), dashboard_handoff_session_invalid_text},
      {"non-ASCII letter", with_token("tvds.\xC3\xA9t\xC3\xA9.def"), dashboard_handoff_session_invalid_text},
      {"token of 4097 bytes", with_token("tvds.a." + std::string(4097 - 7, 'b')),
       dashboard_handoff_session_invalid_text},
  };
  // The closed set of validation refusals. A new refusal text has to be added here as well as to
  // the table, or the membership check below fails.
  const std::string_view refusals[] = {
      dashboard_handoff_too_large_text,       dashboard_handoff_malformed_text, dashboard_handoff_port_text,
      dashboard_handoff_not_loopback_text,    dashboard_handoff_query_text,     dashboard_handoff_session_missing_text,
      dashboard_handoff_session_invalid_text,
  };
  // One loop serves both kinds of row: a row without a refusal must be accepted and is finished at
  // the continue, the others fall through to the refusal checks.
  for (const auto& test : cases) {
    const auto validated = validate_dashboard_handoff_url(test.text);
    if (!test.refusal) {
      // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
      // called on a result that holds a URL. The same goes for href() in the message of the
      // refusal branch.
      ASSERT_TRUE(validated.has_value()) << test.label << ": " << validated.error();
      EXPECT_EQ(validated->href(), url_of(test.text).href()) << test.label;
      EXPECT_EQ(validated->pathname(), "/") << test.label;
      continue;
    }
    ASSERT_FALSE(validated.has_value()) << test.label << " was accepted as " << validated->href();
    EXPECT_EQ(validated.error(), *test.refusal) << test.label;
    EXPECT_NE(std::ranges::find(refusals, validated.error()), std::end(refusals)) << test.label;
  }
}

// Fixture with one application and the controllers a hand-off uses. Its members are public because
// the case tables hold lambdas that take a DashboardHandoffTest&, and a test class derived from
// the fixture could not reach protected members through such a reference.
class DashboardHandoffTest : public ::testing::Test {
 public:
  DashboardHandoffTest() {
    app.controllers().manage(navigation);
    app.controllers().manage(shell);
    app.controllers().manage(sessions);
    // The template argument names the interface, so the window is managed as a ShellWindow and not
    // as the RecordingShellWindow that deduction would give.
    app.controllers().manage<ShellWindow>(window);
    app.controllers().manage(native);
  }

  // Sets the address the filter admits, or clears it with nullopt. The hand-off object is local,
  // so it is gone before the test calls code that begins a hand-off of its own; kept alive, it
  // would hold that code up.
  void allow(std::optional<std::string_view> text) {
    auto hand_off = navigation->begin_hand_off();
    hand_off.exchange_allowed_dashboard_url(text ? std::optional<Url>(url_of(*text)) : std::nullopt);
  }
  // Sets what the duplicate check takes for the last loaded address, without loading anything in
  // the window.
  void set_last_navigated(std::optional<std::string_view> text) {
    auto hand_off = navigation->begin_hand_off();
    hand_off.set_last_navigated_url(text ? std::optional<Url>(url_of(*text)) : std::nullopt);
  }
  // Reading this address takes a hand-off too, so call it between hand-offs and not from an
  // on_navigate callback, which runs inside one. The href is copied out while hand_off is still
  // alive, since last is a reference obtained from it.
  std::optional<std::string> last_navigated() {
    auto hand_off = navigation->begin_hand_off();
    const auto& last = hand_off.last_navigated_url();
    return last ? std::optional<std::string>(last->href()) : std::nullopt;
  }
  // Reads through the controller without beginning a hand-off, which is why a test can call it
  // from an on_navigate callback while a hand-off is running.
  std::optional<std::string> allowed() const {
    const auto url = navigation->allowed_dashboard_url();
    return url ? std::optional<std::string>(url->href()) : std::nullopt;
  }
  // Stores a default session that differs in its phase alone, so nothing from an earlier case
  // stays in the session.
  void show_update(UpdateSessionPhase phase) {
    auto state = make_default_update_session();
    state.phase = phase;
    sessions->store(state);
  }

  // Declared first and therefore destroyed last, after the fixture's own pointers to the
  // controllers have been released.
  FakeApplication app;
  // Has to stay above navigation, whose initialiser uses it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>(opener);
  std::shared_ptr<ShellViewController> shell = std::make_shared<ShellViewController>();
  std::shared_ptr<UpdateSessionController> sessions = std::make_shared<UpdateSessionController>();
  std::shared_ptr<RecordingShellWindow> window = std::make_shared<RecordingShellWindow>();
  std::shared_ptr<NativeFrontendUrl> native = std::make_shared<NativeFrontendUrl>();
  // Set by a case's arrange step and read by the refusal test, which then passes an application
  // that has no main window. That test resets it before each case.
  bool window_missing = false;
};

TEST_F(DashboardHandoffTest, WindowHandOffLoadsTheRouteThenShowsTheWindow) {
  struct Case {
    DashboardRoute route;
    const char* loaded;
  };
  const Case cases[] = {
      {DashboardRoute::home, "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc.def"},
      {DashboardRoute::inbox, "http://127.0.0.1:43117/inbox?desktop_embed=1#tavren-token=tvds.abc.def"},
  };
  for (const auto& test : cases) {
    const auto name = dashboard_route_name(test.route);
    // The fixture is shared by both cases, so the state is put back first. Starting from settings
    // and from two empty addresses makes sure that the values checked below come from this
    // hand-off.
    window->clear_operations();
    shell->set(ShellView::settings);
    allow(std::nullopt);
    set_last_navigated(std::nullopt);

    // The address is given in upper case and without a path. For the inbox route the loaded
    // address must gain "/inbox" while its query and fragment stay, which is why the route is
    // added after validation: an address that already has that path is refused.
    const auto opened = open_dashboard_in_window(app, "HTTP://127.0.0.1:43117?desktop_embed=1#tavren-token=tvds.abc.def",
                                                 test.route);
    ASSERT_TRUE(opened.has_value()) << name << ": " << opened.error();
    // The whole list is compared, so the order counts as well: the load is requested before the
    // window is shown and brought forward, and nothing else is done to the window.
    EXPECT_EQ(window->actions(),
              (std::vector<std::string>{std::string("navigate:") + test.loaded, "show", "unminimize", "focus"}))
        << name;
    // The filter must hold the address with the route in it, the same one that was sent to the
    // window, not the address that was passed in.
    EXPECT_EQ(allowed(), test.loaded) << name;
    EXPECT_EQ(last_navigated(), test.loaded) << name;
    EXPECT_EQ(shell->get(), ShellView::startup) << name;
    ASSERT_FALSE(app.events().empty()) << name;
    // Events of both cases collect in the same application, so the last one is examined instead of
    // the whole list.
    EXPECT_EQ(app.events().back().name, "desktop-shell-view") << name;
    EXPECT_EQ(app.events().back().payload, "startup") << name;
  }
}

TEST_F(DashboardHandoffTest, WindowHandOffRefusalsLeaveEverythingAsItWas) {
  // Both addresses start as the other dashboard, and the view as settings, so a refusal that
  // overwrote or cleared any of them would show up in the checks at the end of the loop.
  allow(other_dashboard);
  set_last_navigated(other_dashboard);
  shell->set(ShellView::settings);
  struct Case {
    const char* label;
    std::function<void(DashboardHandoffTest&)> arrange;
    std::string url;
    std::string_view refusal;
    // True where the refusal comes from the web view itself, after the load was requested; the
    // other refusals must come before the window is touched.
    bool navigates;
  };
  // The row with "nonsense" breaks two rules and expects the update text, so a running update is
  // reported before the address is looked at.
  const Case cases[] = {
      {"update preparing", [](DashboardHandoffTest& test) { test.show_update(UpdateSessionPhase::preparing); },
       std::string(dashboard), dashboard_update_in_progress_text, false},
      {"update awaiting proof", [](DashboardHandoffTest& test) { test.show_update(UpdateSessionPhase::awaiting_proof); },
       std::string(dashboard), dashboard_update_in_progress_text, false},
      {"update running", [](DashboardHandoffTest& test) { test.show_update(UpdateSessionPhase::updating); },
       std::string(dashboard), dashboard_update_in_progress_text, false},
      {"update session shown before the address is checked",
       [](DashboardHandoffTest& test) { test.show_update(UpdateSessionPhase::updating); }, "nonsense",
       dashboard_update_in_progress_text, false},
      {"address already on the inbox path", [](DashboardHandoffTest&) {},
       "http://127.0.0.1:43117/inbox?desktop_embed=1#tavren-token=tvds.abc.def", dashboard_handoff_not_loopback_text,
       false},
      {"address refused", [](DashboardHandoffTest&) {}, "http://localhost:43117/?desktop_embed=1#tavren-token=tvds.a.b",
       dashboard_handoff_not_loopback_text, false},
      {"no main window", [](DashboardHandoffTest& test) { test.window_missing = true; }, std::string(dashboard),
       desktop_window_unavailable_text, false},
      {"web view refuses", [](DashboardHandoffTest& test) { test.window->accept_navigation(false); },
       std::string(dashboard), dashboard_window_refused_text, true},
  };
  for (const auto& test : cases) {
    // Undoes what the arrange step of the previous case may have changed. Without it an update
    // phase or a refusing window would carry over and give the next case the wrong refusal.
    sessions->store(make_default_update_session());
    window->accept_navigation(true);
    window->clear_operations();
    window_missing = false;
    test.arrange(*this);
    // Without a window: the same navigation state in an application that has no main window.
    FakeApplication windowless;
    windowless.controllers().manage(navigation);
    windowless.controllers().manage(shell);
    ApplicationHandle& target = window_missing ? static_cast<ApplicationHandle&>(windowless) : app;

    const auto opened = open_dashboard_in_window(target, test.url, DashboardRoute::home);
    ASSERT_FALSE(opened.has_value()) << test.label;
    EXPECT_EQ(opened.error(), test.refusal) << test.label;
    // Holds both ways: a case marked navigates must have reached the window, and any other case
    // must have left its list of actions empty.
    EXPECT_EQ(window->actions().empty(), !test.navigates) << test.label;
    // In the web view case the address had already been exchanged for the load, so here the check
    // proves that it was put back.
    EXPECT_EQ(allowed(), url_of(other_dashboard).href()) << test.label << ": the filter admits what it admitted before";
    EXPECT_EQ(last_navigated(), url_of(other_dashboard).href()) << test.label;
    EXPECT_EQ(shell->get(), ShellView::settings) << test.label;
  }
}

// The window is there but no NavigationController is managed. The refusal has to come before any
// window call, since a load without that state would have no filter entry to go with it.
TEST_F(DashboardHandoffTest, WindowHandOffWithoutNavigationStateIsRefused) {
  FakeApplication bare;
  bare.controllers().manage<ShellWindow>(window);
  const auto opened = open_dashboard_in_window(bare, dashboard, DashboardRoute::home);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), navigation_state_unavailable_text);
  EXPECT_TRUE(window->actions().empty());
}

TEST_F(DashboardHandoffTest, TheRefusedLoadPutsBackTheAllowedAddressOfThatMoment) {
  // Runs once with no allowed address and once with another dashboard, because putting back "none"
  // is as much part of the rule as putting back an address.
  for (const std::optional<std::string_view> before : {std::optional<std::string_view>(), std::optional(other_dashboard)}) {
    allow(before);
    std::optional<std::string> allowed_during_load;
    window->accept_navigation(false);
    // The callback runs while the window is handling the load, the one moment at which the new
    // address is admitted although the load is about to be refused.
    window->on_navigate([&] { allowed_during_load = allowed(); });
    // The final false marks a hand-off that does not come from the page itself. This inner
    // function is called directly because it returns the WindowHandOff value instead of a refusal
    // text.
    EXPECT_EQ(hand_off_window_to_dashboard(app, *navigation, *window, url_of(dashboard), false),
              WindowHandOff::refused);
    // The callback refers to a local of this loop pass, so it is removed before that local goes
    // out of scope.
    window->on_navigate(nullptr);
    EXPECT_EQ(allowed_during_load, url_of(dashboard).href()) << "the filter must admit the dashboard while it loads";
    EXPECT_EQ(allowed(), before ? std::optional(url_of(*before).href()) : std::nullopt);
  }
}

TEST_F(DashboardHandoffTest, TheDuplicateCheckNeedsBothTheWindowAndTheLastLoadedAddress) {
  struct Case {
    const char* label;
    std::optional<std::string> window_url;
    std::optional<std::string_view> last_loaded;
    WindowHandOff expected;
    // A load that was requested but has not committed; nullopt means that none is on its way.
    std::optional<std::string> loading = std::nullopt;
  };
  const std::string app_page = "tavren://localhost/index.html";
  // A request counts as already shown when the last loaded address equals it and the window either
  // shows it or is still loading it. With another load on its way, or without a matching last
  // address, it is loaded again. A pending load of the application's page comes before all that:
  // the first such row has both addresses equal and still expects returning_to_page.
  const Case cases[] = {
      {"both equal", url_of(dashboard).href(), dashboard, WindowHandOff::already_shown},
      {"window moved elsewhere", app_page, dashboard, WindowHandOff::loaded},
      {"window address unknown", std::nullopt, dashboard, WindowHandOff::loaded},
      {"nothing loaded before", url_of(dashboard).href(), std::nullopt, WindowHandOff::loaded},
      {"another dashboard loaded before", url_of(dashboard).href(), other_dashboard, WindowHandOff::loaded},
      // The first load has not committed yet: the window still shows the application's page.
      {"still loading it", app_page, dashboard, WindowHandOff::already_shown, url_of(dashboard).href()},
      {"still loading it, address unknown", std::nullopt, dashboard, WindowHandOff::already_shown,
       url_of(dashboard).href()},
      {"loading it, not loaded by a hand-off", app_page, std::nullopt, WindowHandOff::loaded, url_of(dashboard).href()},
      {"loading another dashboard", app_page, dashboard, WindowHandOff::loaded, url_of(other_dashboard).href()},
      // A restore sent the window back to the application's page after the page had asked.
      {"going back to the page", url_of(dashboard).href(), dashboard, WindowHandOff::returning_to_page,
       "tavren://localhost/"},
      {"going back to the page, nothing loaded before", app_page, std::nullopt, WindowHandOff::returning_to_page,
       "tavren://localhost/"},
  };
  for (const auto& test : cases) {
    window->set_url(test.window_url);
    window->set_loading(test.loading);
    window->clear_operations();
    // Set anew for each row, because a row that ends in a load replaces the last address.
    set_last_navigated(test.last_loaded);
    EXPECT_EQ(hand_off_window_to_dashboard(app, *navigation, *window, url_of(dashboard), true), test.expected)
        << test.label;
    // Ties the returned value to what the window was asked to do: loaded goes with exactly one
    // request for this address, and a row with another result must not show one.
    const bool loaded = std::ranges::count(window->actions(), "navigate:" + url_of(dashboard).href()) == 1;
    EXPECT_EQ(loaded, test.expected == WindowHandOff::loaded) << test.label;
  }
}

// After a restore has taken the window to the application's page, a hand-off of the page is left
// while the user has settings or diagnostics there: the page being left may have sent it before
// the page was loaded again. The start-up view, an update session on screen or a tray route still
// hand the window over, and once a load has gone through, the page's hand-off is as before.
TEST_F(DashboardHandoffTest, AfterARestoreThePagesHandOffWaitsForTheStartUpView) {
  struct Case {
    const char* label;
    // The view on screen when the page asks. Settings and diagnostics hold the page's hand-off
    // back unless a finished update session is on screen.
    ShellView view;
    UpdateSessionPhase update = UpdateSessionPhase::idle;
    bool page = true;  // the page's own hand-off, not a tray route
    WindowHandOff expected = WindowHandOff::returning_to_page;
  };
  const Case cases[] = {
      {"settings", ShellView::settings},
      {"diagnostics", ShellView::diagnostics},
      {"start-up view (Back)", ShellView::startup, UpdateSessionPhase::idle, true, WindowHandOff::loaded},
      {"update session finished", ShellView::settings, UpdateSessionPhase::succeeded, true, WindowHandOff::loaded},
      {"update session failed", ShellView::settings, UpdateSessionPhase::failed, true, WindowHandOff::loaded},
      {"tray route", ShellView::settings, UpdateSessionPhase::idle, false, WindowHandOff::loaded},
  };
  // Captured once for all cases: restore_native_frontend reads this address and does not navigate
  // without it.
  native->capture(url_of("tavren://localhost/"));
  const std::string load = "navigate:" + url_of(dashboard).href();
  for (const auto& test : cases) {
    // Each case starts on the dashboard and goes through a real restore, so the state that holds
    // the page's hand-off back is made by the code under test and not set by hand.
    window->set_url(url_of(dashboard).href());
    window->set_loading(std::nullopt);
    set_last_navigated(dashboard);
    shell->set(test.view);
    show_update(test.update);
    restore_native_frontend(app);
    // The case depends on the window having gone back to the page, so the test stops here if the
    // restore did not navigate.
    ASSERT_EQ(window->current_url(), "tavren://localhost/") << test.label;
    // Drops what the restore did to the window, so that the count below concerns the hand-off
    // alone.
    window->clear_operations();
    EXPECT_EQ(hand_off_window_to_dashboard(app, *navigation, *window, url_of(dashboard), test.page), test.expected)
        << test.label;
    EXPECT_EQ(std::ranges::count(window->actions(), load), test.expected == WindowHandOff::loaded ? 1 : 0)
        << test.label;
  }

  // The last case loaded: settings shown afterwards no longer hold the page's hand-off.
  show_update(UpdateSessionPhase::idle);
  window->clear_operations();
  // The other dashboard is used because the last case has just loaded the first one, and asking
  // for that again would count as already shown.
  EXPECT_EQ(hand_off_window_to_dashboard(app, *navigation, *window, url_of(other_dashboard), true),
            WindowHandOff::loaded);
}

// Hand-offs from several threads run one at a time, and forgetting the addresses waits for a
// hand-off that runs, so a hand-off that finishes afterwards cannot bring back a forgotten address.
TEST_F(DashboardHandoffTest, HandOffsRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  // Counts how many hand-offs are inside the window's navigate call at once and keeps the highest
  // count seen.
  window->on_navigate([&] {
    const int now = ++inside;
    int seen = most_inside.load();
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
    // current value, so the loop ends once another thread has stored a count at least as high:
    // with now at 2 and 3 already stored, nothing is written.
    while (seen < now && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // Keeps each load going long enough for the other threads to arrive. Without the pause the
    // loads might miss each other by chance, and hand-offs that are not serialised would pass.
    std::this_thread::sleep_for(20ms);
    --inside;
  });
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (std::string_view address : {dashboard, other_dashboard, dashboard, other_dashboard}) {
    // The address is captured by value since the loop variable changes while the thread runs. The
    // rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, address] {
      if (open_dashboard_in_window(app, address, DashboardRoute::home)) ++opened;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 4);
  EXPECT_EQ(most_inside.load(), 1);
  // Which thread comes last is open, but both addresses must come from the same hand-off; a mix of
  // the two dashboards would mean that two hand-offs had interleaved.
  EXPECT_EQ(allowed(), last_navigated());

  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> loading;
  // Holds the hand-off in the middle of its load until the test releases it. The promise can be
  // set once only, so this callback suits a single navigation.
  window->on_navigate([&] {
    loading.set_value();
    released.wait();
  });
  auto hand_off = std::async(std::launch::async, [&] { return open_dashboard_in_window(app, dashboard, DashboardRoute::home); });
  // Clearing must start while the hand-off is inside its load. Without this wait it could run
  // first and finish at once, and the check for the timeout would fail.
  loading.get_future().wait();
  auto cleared = std::async(std::launch::async, [&] { navigation->clear_dashboard_urls(); });
  // A timeout is the wanted result here: the call to clear must still be blocked after 100 ms
  // because the hand-off has not ended.
  EXPECT_EQ(cleared.wait_for(100ms), std::future_status::timeout) << "forgetting did not wait for the hand-off";
  release.set_value();
  // A future from std::async waits for its task when it is destroyed, so a deadlock would
  // otherwise hang the test with no message. Each wait carries a label to name the task that is
  // stuck.
  finish_or_abort(hand_off, "the hand-off");
  finish_or_abort(cleared, "forgetting the addresses");
  EXPECT_TRUE(hand_off.get().has_value());
  // The hand-off succeeded and had set both addresses, so finding them empty shows that the
  // clearing took effect after it.
  EXPECT_EQ(allowed(), std::nullopt);
  EXPECT_EQ(last_navigated(), std::nullopt);
}

// The main thread hands the window over (as the navigation command does) while a worker hands it
// over or brings it back to the application's page. The main thread asked first and the worker's
// window work is queued behind it: a worker that held the navigation lock while it waited for the
// main thread would block both for ever.
TEST(DashboardHandoffMainThreadTest, AWorkerNeverHoldsTheNavigationLockWhileWaitingForTheMainThread) {
  struct Case {
    const char* label;
    std::function<void(ApplicationHandle&)> worker;
  };
  // The two worker functions that touch both the navigation state and the window, and so could
  // take the lock and wait for the main thread in the wrong order.
  const Case cases[] = {
      {"worker hands the window over",
       [](ApplicationHandle& app) { EXPECT_TRUE(open_dashboard_in_window(app, other_dashboard, DashboardRoute::inbox)); }},
      {"worker restores the native page", [](ApplicationHandle& app) { restore_native_frontend(app); }},
  };
  for (const auto& test : cases) {
    // Each case gets its own application with a main thread and a queue. No shell view or update
    // session is managed here, and the hand-overs are still expected to succeed.
    MainLoopApplication app;
    auto navigation = std::make_shared<NavigationController>(std::make_shared<RecordingOpener>());
    auto window = std::make_shared<RecordingShellWindow>();
    auto native = std::make_shared<NativeFrontendUrl>();
    native->capture(url_of("tavren://localhost/"));
    app.controllers().manage(navigation);
    app.controllers().manage(native);
    app.controllers().manage<ShellWindow>(window);

    // Stops the main thread from taking work, so that the queue can be filled in a known order
    // before anything runs.
    const auto release = app.hold_main_thread();
    std::optional<WindowHandOff> main_result;
    // Queued before the worker starts, which makes it the first thing the main thread runs after
    // the release.
    auto main_command = app.run_later([&] {
      main_result = hand_off_window_to_dashboard(app, *navigation, *window, url_of(dashboard), true);
    });
    auto worker = std::async(std::launch::async, [&] { test.worker(app); });
    // Two entries are the main command and the worker's window work. Releasing earlier could let
    // the main command finish before the worker got that far, and the two would not meet.
    ASSERT_TRUE(app.wait_until_queued(2)) << test.label << ": the worker's window work was not queued";
    release();

    // Waiting for the command also makes main_result ready to be read here, since it is written on
    // the main thread.
    finish_or_abort(main_command, test.label);
    finish_or_abort(worker, test.label);
    // get() passes on an exception thrown in the worker, which waiting alone would leave
    // unnoticed.
    worker.get();
    // The main command ran first, so its result does not depend on what the worker does to the
    // window afterwards.
    EXPECT_EQ(main_result, WindowHandOff::loaded) << test.label;
    for (const auto& operation : window->operations()) {
      // The worker asked for window work from its own thread, yet each recorded call must have
      // been made on the main one.
      EXPECT_EQ(operation.thread, app.main_thread_id()) << test.label << ": " << operation.name << " off the main thread";
    }
  }
}

TEST_F(DashboardHandoffTest, BrowserHandOffOpensTheNormalisedAddressThroughAPrivatePage) {
  // Set up before the first call because the page that carries the address is expected inside this
  // directory, as the check on the opener's argument shows.
  testing::ScopedRuntimeDirectory runtime;
  EXPECT_TRUE(open_dashboard_in_browser(app, "HTTP://127.0.0.1:43117?desktop_embed=1#tavren-token=tvds.abc.def"));
  const auto commands = opener->commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto& command = commands.front();
  ASSERT_EQ(command.arguments.size(), 1u);
  EXPECT_TRUE(command.arguments[0].starts_with("file://" + runtime.path().string() + "/")) << command.arguments[0];
  // Command lines can be visible to other processes, so the opener gets a file address, and the
  // address with the token is found by way of that page.
  EXPECT_EQ(command.arguments[0].find("tvds."), std::string::npos) << "the token is on the opener's command line";
  EXPECT_EQ(testing::address_behind_command(command), url_of(dashboard).href());

  // The same validation applies as for the window: this address has no fragment, so it gets the
  // session text and the opener's command count stays at one.
  const auto refused = open_dashboard_in_browser(app, "http://127.0.0.1:43117/?desktop_embed=1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), dashboard_handoff_session_missing_text);
  EXPECT_EQ(opener->commands().size(), 1u) << "a refused address reaches no browser";

  // From here on the opener turns commands down, so a valid address gets through validation and
  // fails at the last step, with a text meant for the user.
  opener->answer(std::unexpected(platform::OpenerFailure::rejected));
  const auto rejected = open_dashboard_in_browser(app, dashboard);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), "The operating system rejected opening this link in the default browser.");
  // Covers all three calls above: handing over to the browser leaves the main window alone,
  // whether it succeeds or not.
  EXPECT_TRUE(window->actions().empty());
}

TEST_F(DashboardHandoffTest, RestoreNativeFrontend) {
  struct Case {
    const char* label;
    std::optional<std::string> captured;
    std::optional<std::string> window_url;
    bool accepts;
    json event;
    std::vector<std::string> actions;
    std::optional<std::string> loading = std::nullopt;
  };
  // Expected at the end of each case, failures included: whatever becomes of the navigation, the
  // window is shown and brought to the front.
  const std::vector<std::string> forward = {"show", "unminimize", "focus"};
  // Puts the navigate entry ahead of the common ones. The first list is taken by value so that it
  // can be extended and returned.
  auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // Whether a navigation is needed depends on the shown address and on a pending load together.
  // With the page shown and nothing else on its way, the restore reports that it is already
  // current; with the page shown but a dashboard load pending, it must navigate. A captured
  // address with a port fails validation and is not sent to the window.
  const Case cases[] = {
      {"nothing captured", std::nullopt, std::string(dashboard), true,
       {{"event", "native_frontend_restore"},
        {"outcome", "failed"},
        {"code", "native_frontend_url_unavailable"},
        {"detail", "No validated native frontend URL was captured; the current view was left unchanged."}},
       forward},
      {"captured address fails validation", "tavren://localhost:8080/", std::string(dashboard), true,
       {{"event", "native_frontend_restore"},
        {"outcome", "failed"},
        {"code", "native_frontend_url_invalid"},
        {"detail", "The captured native frontend URL failed validation and was not used."}},
       forward},
      {"already there", "tavren://localhost/", "tavren://localhost/", true,
       {{"event", "native_frontend_restore"},
        {"outcome", "succeeded"},
        {"code", "native_frontend_already_current"},
        {"detail", "The WebView was already showing the validated native frontend."}},
       forward},
      {"already there, the same page loading again", "tavren://localhost/", "tavren://localhost/", true,
       {{"event", "native_frontend_restore"},
        {"outcome", "succeeded"},
        {"code", "native_frontend_already_current"},
        {"detail", "The WebView was already showing the validated native frontend."}},
       forward, "tavren://localhost/"},
      // The page has handed the window over and the dashboard has not committed yet: left alone,
      // it would take the window from the page.
      {"there, with a dashboard load on its way", "tavren://localhost/", "tavren://localhost/", true,
       {{"event", "native_frontend_restore"},
        {"outcome", "succeeded"},
        {"code", "native_frontend_navigation_requested"},
        {"detail", "Desktop requested navigation to the validated native frontend."}},
       with({"navigate:tavren://localhost/"}, forward), std::string(dashboard)},
      {"navigation requested", "tavren://localhost/", std::string(dashboard), true,
       {{"event", "native_frontend_restore"},
        {"outcome", "succeeded"},
        {"code", "native_frontend_navigation_requested"},
        {"detail", "Desktop requested navigation to the validated native frontend."}},
       with({"navigate:tavren://localhost/"}, forward)},
      {"navigation refused", "tavren://localhost/", std::nullopt, false,
       {{"event", "native_frontend_restore"},
        {"outcome", "failed"},
        {"code", "native_frontend_navigation_failed"},
        {"detail", "The WebView rejected navigation to the validated native frontend."}},
       with({"navigate:tavren://localhost/"}, forward)},
  };
  for (const auto& test : cases) {
    // A new application for each case keeps the diagnostic events apart, so exactly one event can
    // be expected below. Navigation and window are the fixture's and are set again for each case.
    FakeApplication fresh;
    auto record = std::make_shared<NativeFrontendUrl>();
    // With nothing captured the record is still managed but stays empty, which is reported under a
    // different code from a captured address that fails validation.
    if (test.captured) record->capture(url_of(*test.captured));
    fresh.controllers().manage(record);
    fresh.controllers().manage(navigation);
    fresh.controllers().manage<ShellWindow>(window);
    // Both addresses are filled in first so that the clearing can be seen.
    allow(dashboard);
    set_last_navigated(dashboard);
    window->set_url(test.window_url);
    window->set_loading(test.loading);
    window->accept_navigation(test.accepts);
    window->clear_operations();

    restore_native_frontend(fresh);
    // Holds for each case, also where the restore failed or did not navigate: after a restore the
    // filter no longer admits the dashboard.
    EXPECT_EQ(allowed(), std::nullopt) << test.label;
    EXPECT_EQ(last_navigated(), std::nullopt) << test.label;
    EXPECT_EQ(window->actions(), test.actions) << test.label;
    const auto events = diagnostic_events(fresh);
    ASSERT_EQ(events.size(), 1u) << test.label;
    EXPECT_EQ(event_fields(events.front()), test.event) << test.label;
  }

  // Has neither a window nor a captured address. The missing window is what gets reported, and the
  // dashboard addresses are cleared even so.
  FakeApplication no_window;
  no_window.controllers().manage(navigation);
  allow(dashboard);
  set_last_navigated(dashboard);
  restore_native_frontend(no_window);
  EXPECT_EQ(allowed(), std::nullopt);
  EXPECT_EQ(last_navigated(), std::nullopt);
  const auto events = diagnostic_events(no_window);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(event_fields(events.front()), (json{{"event", "native_frontend_restore"},
                                                 {"outcome", "failed"},
                                                 {"code", "main_window_missing"},
                                                 {"detail", "The main window was unavailable for native frontend restore."}}));
}

#ifdef TAVREN_TEST_HOOKS
TEST_F(DashboardHandoffTest, NavigationProbeReportsTheCanonicalDashboardOnItsPort) {
  struct Case {
    const char* label;
    std::vector<std::optional<std::string>> addresses;  // one per read, the last repeats
    bool canonical;
  };
  // The probe is given port 43117 below. It compares the port, path and query of the window's
  // address and passes over the fragment, so an address without a token still counts, while one on
  // port 51000 does not.
  const Case cases[] = {
      {"at once", {std::string(dashboard)}, true},
      {"fragment is not looked at", {"http://127.0.0.1:43117/?desktop_embed=1"}, true},
      {"after the page moved", {"tavren://localhost/", std::nullopt, std::string(dashboard)}, true},
      {"other port", {std::string(other_dashboard)}, false},
      {"inbox path", {"http://127.0.0.1:43117/inbox?desktop_embed=1"}, false},
      {"other query", {"http://127.0.0.1:43117/?desktop_embed=1&x=1"}, false},
      {"unreadable", {std::nullopt}, false},
  };
  for (const auto& test : cases) {
    // A window whose address changes from one read to the next, standing in for a page that moves
    // while the probe is polling.
    struct StepWindow : RecordingShellWindow {
      std::vector<std::optional<std::string>> addresses;
      std::size_t reads = 0;
      std::optional<std::string> current_url() override {
        RecordingShellWindow::current_url();
        // Walks through the list and then stays on its last entry: three addresses give the
        // indexes 0, 1, 2, 2 and so on. The list must hold at least one address before the first
        // read, or the index would point past its end.
        const auto index = std::min(reads++, addresses.size() - 1);
        return addresses[index];
      }
    } stepping;
    stepping.addresses = test.addresses;
    std::string output;
    {
      // The capture lives in a block of its own, and its text is copied out before the block ends,
      // so the checks below run with the capture over.
      testing::StderrCapture capture;
      // Five attempts, one millisecond apart, keep the failing cases short.
      probe_e2e_navigation(app, stepping, 43117, {5, 1ms});
      output = capture.text();
    }
    if (test.canonical) {
      // Only the start of the output is compared, because the number of milliseconds differs from
      // run to run.
      EXPECT_TRUE(output.starts_with("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback\n"
                                     "ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_MS="))
          << test.label << ": " << output;
      // The probe must stop at the first matching address: one read when it is there at once,
      // three in the case where the page moves.
      EXPECT_EQ(stepping.reads, test.addresses.size()) << test.label;
    } else {
      // Compared as a whole, so a failed probe must not print a line with a duration. It must also
      // have used up its five reads.
      EXPECT_EQ(output, "ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS=failed\n") << test.label;
      EXPECT_EQ(stepping.reads, 5u) << test.label;
    }
    EXPECT_EQ(output.find("tvds"), std::string::npos) << test.label << ": the token reached the output";
  }
}

TEST_F(DashboardHandoffTest, NavigationProbeStartsOnlyWithItsVariable) {
  // The window already shows the dashboard, so a probe that starts can succeed, and success is
  // what prints the line with the duration awaited at the end.
  window->set_url(std::string(dashboard));
  {
    // A null value leaves the variable unset. The block ends this setting before the second half
    // of the test sets the variable itself.
    ScopedVariable unset("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS", nullptr);
    EXPECT_FALSE(start_e2e_navigation_probe(app, window, 43117));
  }
  ScopedVariable empty("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS", "");
  // Set up before the probe starts, so that output written straight away is captured too.
  testing::StderrCapture capture;
  ASSERT_TRUE(start_e2e_navigation_probe(app, window, 43117));
  // Waits for the text instead of reading it at once, because the probe may still be running after
  // the start function has returned.
  EXPECT_TRUE(capture.wait_for("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_MS=")) << capture.text();
}
#endif

}  // namespace
}  // namespace tavren
