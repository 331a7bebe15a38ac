// The install claim end to end, inside a private desktop session: the real program with the fake
// Core, its desktop entry installed by the project's install step into private XDG folders, the
// loopback HTTPS test service as the maker's service, and headless Chromium as the user's default
// browser (registered for https the way a browser is). A deep link opened with xdg-open while the
// program runs reaches it as a second launch; the browser loads the hand-off page, which redirects
// to the program's callback; the service receives the signed completion. The signature and the
// device identifier are worked out here with OpenSSL. Also: a local process that answers the
// callback first with a foreign token gets nothing, and the first launch is reported once over two
// starts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.h"
#include "default_browser.h"
#include "exec_trace.h"
#include "support/openssl_digests.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::read_file;
using testing::RunningApp;

constexpr const char* attestation_key = "end-to-end-attestation-key";
constexpr std::string_view secret_variable = "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";
constexpr const char* claim_token = "claim-token-from-the-site-0123";
constexpr const char* foreign_token = "foreign-token-0123456789";
constexpr const char* service_nonce = "nonce-of-the-test-service";
constexpr const char* service_ticket = "ticket-of-the-test-service";
constexpr const char* complete_path = "/api/points/tavren-desktop-install/complete";
constexpr const char* first_launch_path = "/api/tavren/desktop/first-launch";
constexpr const char* handed_over_line = "Orvel Tavren Desktop is already running; its window was brought forward.";

// The maker's hand-off page as the test service serves it: it calls the callback it was given with
// the token it was given and a nonce and ticket of its own.
const std::string handoff_page = std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Hand-off</title>
<script>
const given = new URLSearchParams(location.search);
const back = new URLSearchParams({token: given.get("token"), nonce: ")") +
                                 service_nonce + R"(", ticket: ")" + service_ticket + R"("});
location.replace(given.get("callback") + "?" + back.toString());
</script></head><body>Handing off…</body></html>)";

// The Core's local dashboard as the test service serves it: it reports the fragment it was opened
// with, so the test sees that the browser arrived with the session token.
constexpr const char* seen_path = "/dashboard-seen";
const std::string dashboard_page = std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Dashboard</title>
<script>fetch(")") + seen_path + R"(?" + location.hash.slice(1));</script></head><body>Dashboard</body></html>)";

// This computer's device identifier, from its machine id as the Desktop should read it.
std::string expected_device_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = read_file(file);
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    if (!id.empty()) return testing::openssl_sha256_hex("orvel-tavren-desktop-device" + id);
  }
  return {};
}

// The loopback HTTPS test service (tests/fixtures/https_service) as the maker's service.
class MakersService {
 public:
  MakersService() {
    write_routes();
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(TAVREN_HTTPS_SERVICE_PATH, {QString::fromStdString(folder_.path().string()), "--plain-http"});
    eventually([this] { return fs::exists(folder_ / "ready.json"); }, 30s);
    const auto ready = nlohmann::json::parse(read_file(folder_ / "ready.json"));
    base_ = ready["https_base"];
    ca_certificate_ = ready["ca_certificate"];
    public_key_ = ready["public_key_sha256"];
    http_port_ = ready["http_port"];
  }
  ~MakersService() {
    process_.terminate();
    if (!process_.waitForFinished(10'000)) process_.kill();
  }

  const std::string& base() const { return base_; }
  const std::string& ca_certificate() const { return ca_certificate_; }
  const std::string& public_key() const { return public_key_; }
  // The plain-http port, where the service also answers as the Core's local dashboard.
  std::uint16_t http_port() const { return http_port_; }

  std::vector<nlohmann::json> requests(std::string_view target_prefix) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(folder_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_discarded() && request.value("target", "").starts_with(target_prefix)) {
        found.push_back(std::move(request));
      }
    }
    return found;
  }

 private:
  void write_routes() const {
    const nlohmann::json success = {
        {"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"json", {{"success", true}}}};
    const nlohmann::json routes = {
        {"/api/points/tavren-desktop-install/handoff",
         {{"status", 200}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", handoff_page}}},
        {complete_path, success},
        {first_launch_path, success},
        {"/", {{"status", 200}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", dashboard_page}}},
        {seen_path, success},
    };
    std::ofstream(folder_ / "routes.json") << routes.dump();
  }

  testing::TempDir folder_;
  QProcess process_;
  std::string base_, ca_certificate_, public_key_;
  std::uint16_t http_port_ = 0;
};

// Headless Chromium as the default browser for https and for pages, registered in the home's
// private XDG folders. The Desktop hands it the file of a private page, which sends it on. With
// `foreign_first`, a local process answers the callback first, with a foreign token, and keeps
// what it got back, before the browser starts. With a `wait_for` folder, a hand-off page is
// loaded only once a file "holding-*" is there (at most 30 s).
class DefaultBrowser {
 public:
  DefaultBrowser(const AppHome& home, const fs::path& config_home, const MakersService& service, bool foreign_first,
                 const std::optional<fs::path>& wait_for = std::nullopt)
      : folder_(home.home() / "browser") {
    fs::create_directories(folder_);
    const fs::path script = folder_ / "browser";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "# The test's default browser: headless Chromium with a fresh profile.\n"
        << "printf '%s\\n' \"$1\" >> '" << (folder_ / "opened").string() << "'\n"
        << "page=\"${1#file://}\"\n"
        << "(\n";
    if (wait_for) {
      out << "  if grep -q 'tavren-desktop-install/handoff' \"$page\" 2>/dev/null; then\n"
          << "    for _ in $(seq 1 300); do ls '" << wait_for->string() << "'/holding-* >/dev/null 2>&1 && break;"
          << " sleep 0.1; done\n"
          << "  fi\n";
    }
    if (foreign_first) {
      out << "  python3 - \"$page\" > '" << (folder_ / "foreign-reply").string() << "' <<'PY'\n"
          << R"PY(import re, socket, sys, urllib.parse
page = open(sys.argv[1], encoding="utf-8").read()
address = re.search(r'location\.replace\("([^"]*)"\)', page).group(1)
address = re.sub(r"\\u00([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), address)
given = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
callback = urllib.parse.urlsplit(given['callback'][0])
)PY"
          << "query = urllib.parse.urlencode({'token': '" << foreign_token << "', 'nonce': '" << service_nonce
          << "', 'ticket': '" << service_ticket << "'})\n"
          << "connection = socket.create_connection((callback.hostname, callback.port), timeout=30)\n"
          << "connection.sendall(('GET %s?%s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' % (callback.path, "
             "query)).encode())\n"
          << "reply = b''\n"
          << "while True:\n"
          << "    chunk = connection.recv(4096)\n"
          << "    if not chunk:\n"
          << "        break\n"
          << "    reply += chunk\n"
          << "sys.stdout.write('answered:' + reply.decode('latin-1'))\n"
          << "PY\n";
    }
    out << "  exec timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run"
        << " --disable-background-networking --disable-component-update --disable-sync"
        << " --user-data-dir=\"$(mktemp -d '" << (folder_ / "profile.XXXXXX").string() << "')\""
        << " --ignore-certificate-errors-spki-list=" << service.public_key() << " \"$1\" >/dev/null 2>&1\n"
        << ") &\n"
        << "echo $! >> '" << (folder_ / "pids").string() << "'\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);

    testing::register_default_browser(home, config_home, script);
  }
  // Ends the browsers it started (the shell around each passes the signal on).
  ~DefaultBrowser() {
    std::ifstream in(folder_ / "pids");
    for (pid_t pid; in >> pid;) ::kill(pid, SIGTERM);
  }

  std::string opened() const { return read_file(folder_ / "opened"); }
  std::optional<std::string> foreign_reply() const {
    if (!fs::exists(folder_ / "foreign-reply")) return std::nullopt;
    const std::string text = read_file(folder_ / "foreign-reply");
    if (!text.starts_with("answered:")) return std::nullopt;
    return text.substr(9);
  }

 private:
  fs::path folder_;
};

// Another user of this computer, without privileges: the watcher script (watch_processes.py) run as
// "nobody", reading every process's command line and environment and holding idle connections to
// each new loopback listener of the program's user. Its folder is its own.
class OtherLocalUser {
 public:
  // Whether the test can act as another user: it runs as root and "nobody" exists.
  static std::optional<std::pair<uid_t, gid_t>> account() {
    const passwd* entry = ::getpwnam("nobody");
    if (::geteuid() != 0 || entry == nullptr || entry->pw_uid == 0) return std::nullopt;
    return std::pair{entry->pw_uid, entry->pw_gid};
  }

  explicit OtherLocalUser(std::pair<uid_t, gid_t> user) {
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ::mkdir(watch_.c_str(), 0700);
    if (::chown(watch_.c_str(), user.first, user.second) != 0) ADD_FAILURE() << "cannot give the folder to the user";
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start("setpriv", {QString("--reuid=%1").arg(user.first), QString("--regid=%1").arg(user.second),
                               "--clear-groups", "--", "/usr/bin/python3", TAVREN_PROCESS_WATCHER,
                               QString::fromStdString(watch_.string()), QString::number(::getuid())});
    EXPECT_TRUE(eventually([&] { return fs::exists(watch_ / "seen"); }, 30s)) << "the watcher did not start";
  }
  ~OtherLocalUser() { stop(); }

  const fs::path& folder() const { return watch_; }
  // Asks the watcher to end and waits for it.
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    std::ofstream(watch_ / "stop") << "stop";
    if (!process_.waitForFinished(30'000)) process_.kill();
  }
  std::vector<std::string> seen() const {
    std::vector<std::string> lines;
    std::ifstream in(watch_ / "seen", std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many idle connections the watcher holds to the port (none: it never saw the listener).
  std::optional<int> holding(std::uint16_t port) const {
    const fs::path note = watch_ / ("holding-" + std::to_string(port));
    if (!fs::exists(note)) return std::nullopt;
    return std::stoi(read_file(note));
  }
  int passes() const { return fs::exists(watch_ / "passes") ? std::stoi(read_file(watch_ / "passes")) : 0; }

 private:
  testing::TempDir folder_;
  fs::path watch_ = folder_ / "watch";
  QProcess process_;
};

// The value of a query parameter of a request target, its percent escapes decoded.
std::string query_parameter(const std::string& target, const std::string& name) {
  const auto query = target.find('?');
  if (query == std::string::npos) return {};
  std::istringstream pairs(target.substr(query + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    if (!pair.starts_with(name + "=")) continue;
    std::string value;
    for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
      if (pair[i] == '%' && i + 2 < pair.size()) {
        value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += pair[i] == '+' ? ' ' : pair[i];
      }
    }
    return value;
  }
  return {};
}

// The port and the secret last path segment of a callback address "http://127.0.0.1:<port>/claim/<secret>".
std::optional<std::pair<std::uint16_t, std::string>> parse_callback(const std::string& address) {
  constexpr std::string_view head = "http://127.0.0.1:";
  if (!address.starts_with(head)) return std::nullopt;
  const auto slash = address.find('/', head.size());
  const auto last = address.rfind('/');
  if (slash == std::string::npos || last + 1 >= address.size()) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(std::stoi(address.substr(head.size(), slash - head.size()))),
                   address.substr(last + 1)};
}

// A program run to its end with the home's environment; its exit code and standard output.
struct Finished {
  int exit_code = -1;
  std::string output;
};

Finished run_with(const AppHome& home, const fs::path& config_home, const QString& program,
                  const QStringList& arguments) {
  QProcess process;
  process.setProcessEnvironment(testing::home_process_environment(home, config_home));
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(program, arguments);
  if (!process.waitForFinished(60'000)) {
    process.kill();
    process.waitForFinished(5'000);
    return {};
  }
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput().toStdString()};
}

class ClaimEndToEndTest : public ::testing::Test {
 protected:
  ClaimEndToEndTest() {
    fs::create_directories(config_home_);
    home_.set_environment("XDG_CONFIG_HOME", config_home_.string())
        .set_environment("ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE", service_.base())
        .set_environment("CURL_CA_BUNDLE", service_.ca_certificate())
        .set_environment("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", attestation_key)
        .set_environment("XDG_CURRENT_DESKTOP", "");
  }

  // The project's install step, then the handler it registered.
  void install_desktop_entry() {
    const auto installed =
        run_with(home_, config_home_, "bash", {TAVREN_INSTALL_DESKTOP_ENTRY, TAVREN_DESKTOP_EXECUTABLE});
    ASSERT_EQ(installed.exit_code, 0);
    const auto handler =
        run_with(home_, config_home_, "xdg-mime", {"query", "default", "x-scheme-handler/orvel-tavren-desktop"});
    EXPECT_EQ(handler.output, "org.orvel.tavren.desktop.desktop\n");
  }

  // Starts the program and waits until its Core is ready and its start-up claim has found no token.
  std::unique_ptr<RunningApp> start_app(const std::optional<testing::ExecTrace>& trace = std::nullopt) {
    auto app = trace ? std::make_unique<RunningApp>(home_,
                                                    trace->arguments(TAVREN_DESKTOP_EXECUTABLE,
                                                                     testing::ExecTrace::SessionBus::removed),
                                                    RunningApp::StandardError::forwarded, testing::ExecTrace::tracer())
                     : std::make_unique<RunningApp>(home_);
    EXPECT_TRUE(eventually([&] { return home_.event("post_start_health", "succeeded").has_value(); }))
        << "log: " << home_.log_path();
    EXPECT_TRUE(eventually([&] { return home_.events_named("desktop_first_launch").size() >= starts_ + 1; }));
    ++starts_;
    return app;
  }

  // The deep link opened as a user's browser opens it.
  void open_deep_link() {
    const std::string link = std::string("orvel-tavren-desktop://claim?token=") + claim_token;
    const auto opened = run_with(home_, config_home_, "xdg-open", {QString::fromStdString(link)});
    EXPECT_EQ(opened.exit_code, 0);
    EXPECT_EQ(opened.output, std::string(handed_over_line) + "\n") << "the second launch's one line";
  }

  void expect_one_valid_completion() {
    const auto completions = service_.requests(complete_path);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["method"], "POST");
    const auto body = nlohmann::ordered_json::parse(completions[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "challengeNonce", "coreReady", "deviceId", "launchToken",
                                              "mac", "platform", "ticket"}));
    EXPECT_EQ(body["launchToken"], claim_token);
    EXPECT_EQ(body["challengeNonce"], service_nonce);
    EXPECT_EQ(body["ticket"], service_ticket);
    EXPECT_EQ(body["coreReady"], true);
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["deviceId"], expected_device_id());
    const std::string payload = std::string("v1\n") + service_nonce + "\n" + expected_device_id() + "\n" +
                                body["appVersion"].get<std::string>() + "\nlinux\n1";
    EXPECT_EQ(body["mac"], testing::openssl_hmac_sha256_hex(attestation_key, payload));
  }

  AppHome home_;
  fs::path config_home_ = home_.home() / ".config";
  MakersService service_;
  std::size_t starts_ = 0;
};

TEST_F(ClaimEndToEndTest, ADeepLinkOpenedWhileTheDesktopRunsCompletesTheClaimAndTheFirstLaunchIsReportedOnce) {
  install_desktop_entry();
  DefaultBrowser browser(home_, config_home_, service_, false);
  {
    const testing::ExecTrace trace(home_.home() / "exec-trace.txt");
    auto app = start_app(trace);
    EXPECT_TRUE(eventually([&] { return home_.event("points_install_claim", "skipped").has_value(); }))
        << "no token at the first start";
    open_deep_link();
    ASSERT_TRUE(eventually([&] { return home_.event("points_install_claim", "completed").has_value(); }, 90s))
        << "browser opened: " << browser.opened() << "\nlog:\n"
        << home_.log_text();
    EXPECT_TRUE(home_.event("desktop_second_instance", "focused"));
    expect_one_valid_completion();
    EXPECT_EQ(home_.events_named("points_install_claim").size(), 2u) << "skipped at the start, then completed";
    EXPECT_FALSE(home_.event("points_install_claim", "failed"));
    EXPECT_FALSE(service_.requests("/api/points/tavren-desktop-install/handoff").empty()) << "the browser loaded it";
    EXPECT_EQ(home_.log_text().find(claim_token), std::string::npos) << "the token is never logged";
    // The signing key reached the program through its environment, and no program it started,
    // the web engine's helpers and the session bus it had to start included, got it in its
    // arguments or environment.
    testing::ExecTrace::end(static_cast<pid_t>(app->pid()));
    app->stop();
    const auto starts = trace.starts();
    const auto program = std::find_if(starts.begin(), starts.end(),
                                      [](const auto& start) { return start.program == TAVREN_DESKTOP_EXECUTABLE; });
    ASSERT_NE(program, starts.end());
    EXPECT_NE(program->line.find(std::string(secret_variable) + "="), std::string::npos) << "the program got it";
    bool helper_seen = false, bus_seen = false;
    for (auto start = std::next(program); start != starts.end(); ++start) {
      helper_seen |= start->program.ends_with("/QtWebEngineProcess");
      bus_seen |= start->program.ends_with("/dbus-launch");
      EXPECT_EQ(start->line.find(secret_variable), std::string::npos) << start->program << " got it";
      EXPECT_EQ(start->line.find(attestation_key), std::string::npos) << start->program << " got the key";
    }
    EXPECT_TRUE(helper_seen) << "no helper of the web engine was started";
    EXPECT_TRUE(bus_seen) << "no session bus was started";
  }
  // The second start finds the marker.
  auto again = start_app();
  const auto reports = home_.events_named("desktop_first_launch");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["outcome"], "completed");
  EXPECT_EQ(reports[1]["outcome"], "skipped");
  EXPECT_EQ(reports[1]["code"], "already_reported");
  EXPECT_EQ(service_.requests(first_launch_path).size(), 1u);
  EXPECT_EQ(read_file(home_.app_data_dir() / "first-launch-reported"), "1");
}

TEST_F(ClaimEndToEndTest, ALocalProcessThatAnswersFirstWithAForeignTokenGetsNoCompletion) {
  install_desktop_entry();
  DefaultBrowser browser(home_, config_home_, service_, true);
  auto app = start_app();
  open_deep_link();
  ASSERT_TRUE(eventually([&] { return home_.event("points_install_claim", "completed").has_value(); }, 90s))
      << "browser opened: " << browser.opened() << "\nlog:\n"
      << home_.log_text();
  ASSERT_TRUE(eventually([&] { return browser.foreign_reply().has_value(); }, 10s));
  EXPECT_EQ(*browser.foreign_reply(), "") << "the foreign caller was closed unanswered";
  expect_one_valid_completion();  // the page's own callback, with the site's token
}

TEST_F(ClaimEndToEndTest, AnotherLocalUserSeesNoSecretAndCannotHoldUpTheClaim) {
  const auto other_user = OtherLocalUser::account();
  if (!other_user) GTEST_SKIP() << "acting as another local user needs root and the account \"nobody\"";
  constexpr const char* dashboard_token = "tvds.dashboard-session-of-the-test.signature-part";
  home_.fake().dashboard(service_.http_port(), dashboard_token);
  home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_BROWSER_STATUS", "1");  // opens the dashboard in the browser
  install_desktop_entry();
  OtherLocalUser watcher(*other_user);
  DefaultBrowser browser(home_, config_home_, service_, false, watcher.folder());

  auto app = start_app();
  ASSERT_TRUE(eventually([&] { return !service_.requests(std::string(seen_path) + "?tavren-token=" + dashboard_token).empty(); },
                         90s))
      << "the browser did not arrive at the dashboard with its session; opened: " << browser.opened();
  open_deep_link();
  ASSERT_TRUE(eventually([&] { return home_.event("points_install_claim", "completed").has_value(); }, 90s))
      << "browser opened: " << browser.opened() << "\nlog:\n"
      << home_.log_text();
  expect_one_valid_completion();

  const auto handoffs = service_.requests("/api/points/tavren-desktop-install/handoff");
  ASSERT_EQ(handoffs.size(), 1u);
  const std::string callback = query_parameter(handoffs[0]["target"].get<std::string>(), "callback");
  const auto callback_address = parse_callback(callback);
  ASSERT_TRUE(callback_address) << callback;
  EXPECT_EQ(watcher.holding(callback_address->first), 16) << "the other user held the claim listener's table full";

  app->stop();
  watcher.stop();
  EXPECT_GT(watcher.passes(), 20) << "the watcher looked too seldom to have seen anything";
  const auto seen = watcher.seen();
  ASSERT_FALSE(seen.empty());
  // The deep link itself arrives on a command line (the system's handler starts the program with
  // it); the token must appear nowhere else.
  const std::string deep_link = std::string("orvel-tavren-desktop://claim?token=") + claim_token;
  const std::pair<const char*, std::string> secrets[] = {
      {"the dashboard session token", dashboard_token},
      {"the claim token", claim_token},
      {"the callback secret", callback_address->second},
      {"the signing key", attestation_key},
  };
  for (std::string line : seen) {
    for (auto at = line.find(deep_link); at != std::string::npos; at = line.find(deep_link)) line.erase(at, deep_link.size());
    for (const auto& [what, secret] : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "the other user saw " << what << ": " << line;
    }
  }
  const fs::path pages = home_.runtime_dir() / "orvel-tavren-desktop-pages";
  EXPECT_TRUE(fs::is_directory(pages)) << "the pages were not written in the runtime directory";
  EXPECT_TRUE(fs::is_empty(pages)) << "pages left after the program ended";
}

}  // namespace
}  // namespace tavren
