// The D-Bus notification facility against dunst, a real notification server, on a private session
// bus (the program runs itself inside `dbus-run-session`) and a private Xvfb display. Every
// process the tests start is in its own process group, is stopped when its test ends, and dies
// with this program if it ends early.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

#include <gtest/gtest.h>

#include "core/application_configuration.h"
#include "core/notifications.h"
#include "shell/dbus_notifications.h"
#include "support/notification_threads.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
// The facility's signals are handled on the main thread, so tests wait by running its event loop.
using testing::spin_for;
using testing::wait_until;

constexpr char private_bus_marker[] = "TAVREN_NOTIFICATIONS_E2E_PRIVATE_BUS";
constexpr char notification_service[] = "org.freedesktop.Notifications";
constexpr char notification_path[] = "/org/freedesktop/Notifications";
const std::string not_sent = "The notification could not be sent. Check your system notification settings.";

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << content;
}

// Runs a blocking facility call on a worker, as the application does, while the main thread
// keeps handling events. The facility's own call time-outs bound it.
template <class Work>
auto off_main_thread(Work work) {
  std::optional<decltype(work())> result;
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    result.emplace(work());
    done = true;
  });
  wait_until([&] { return done.load(); }, 60'000);
  worker.join();
  return std::move(*result);
}

// A child process in its own process group, with its output in a file and, when asked, one
// extra descriptor as its descriptor 3. It gets SIGTERM when this program dies; destroying it
// stops it (SIGTERM, then SIGKILL after a grace period).
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments, const fs::path& output,
                                             const std::vector<std::string>& extra_environment = {},
                                             int descriptor_three = -1) {
    std::vector<std::string> environment_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view variable(*entry);
      bool replaced = false;
      for (const std::string& extra : extra_environment) {
        if (variable.substr(0, variable.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
      }
      if (!replaced) environment_texts.emplace_back(variable);
    }
    environment_texts.insert(environment_texts.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> argv, envp;
    std::vector<std::string> argument_texts = arguments;
    for (std::string& argument : argument_texts) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& variable : environment_texts) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string output_path = output.string();
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      int input = ::open("/dev/null", O_RDONLY);
      int log = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (input < 0 || log < 0) ::_exit(127);
      if (descriptor_three >= 0 && ::dup2(descriptor_three, 3) < 0) ::_exit(127);
      ::dup2(input, STDIN_FILENO);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::close_range(descriptor_three >= 0 ? 4 : 3, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    return std::make_unique<ChildProcess>(pid);
  }

  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // Its exit status, or none while it runs.
  std::optional<int> poll_exit() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }

  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(5ms);
    }
    return poll_exit();
  }

  void signal(int number) {
    if (!poll_exit()) ::kill(-pid_, number);
  }

  void stop(std::chrono::milliseconds grace = 3s) {
    if (poll_exit()) return;
    ::kill(-pid_, SIGTERM);
    if (wait_for_exit(grace)) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Runs a command-line tool to its end (at most 10 s) and gives its exit status and output.
struct ToolRun {
  int status = -1;
  std::string output;
};
ToolRun run_tool(const std::vector<std::string>& arguments, const fs::path& scratch) {
  static int runs = 0;
  fs::path output = scratch / ("tool-" + std::to_string(++runs) + ".txt");
  auto child = ChildProcess::start(arguments, output);
  if (!child) return {};
  auto status = child->wait_for_exit(10s);
  child->stop();
  ToolRun run;
  run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  run.output = read_file(output);
  return run;
}

// Reads a line of text from a descriptor within the time limit.
std::optional<std::string> read_line(int descriptor, std::chrono::milliseconds limit) {
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char byte = 0;
    if (::read(descriptor, &byte, 1) != 1) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

// The service's object in a program that has hung: it takes every call made to it and never
// answers, so only the caller's own time-out ends the call. It notes the methods it was called
// with. The bus library hands each call to it on its thread's event loop and waits until it is
// taken, so that loop must run while calls are in flight.
class SilentNotificationService final : public QDBusVirtualObject {
 public:
  QString introspect(const QString& /*path*/) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& /*connection*/) override {
    std::scoped_lock lock(mutex_);
    members_.push_back(message.member().toStdString());
    return true;  // taken: the library sends no reply of its own
  }
  std::vector<std::string> members() const {
    std::scoped_lock lock(mutex_);
    return members_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> members_;
};

// A private X display (Xvfb picks a free display number) and a dunst on it, with a configuration
// of the test's own; dunst's action menu is a script that picks the line named in a file.
class NotificationServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv(private_bus_marker), nullptr) << "run inside the private bus";
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dunst", "/usr/bin/dunstctl", "/usr/bin/dbus-monitor",
                             "/usr/bin/dbus-daemon", "/usr/bin/gdbus"}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << " (installed by scripts/setup)";
    }
    fs::create_directories(temp_ / "config");
    write_file(temp_ / "choose-action",
               "#!/bin/sh\n"
               "menu=$(cat)\n"
               "printf '%s\\n' \"$menu\" > \"$1.menu\"\n"
               "printf '%s\\n' \"$menu\" | grep -F -- \"$(sed -n 1p \"$1\")\" | grep -F -- \"$(sed -n 2p \"$1\")\" | "
               "head -n 1\n");
    fs::permissions(temp_ / "choose-action", fs::perms::owner_all);

    int display_pipe[2];
    ASSERT_EQ(::pipe2(display_pipe, O_CLOEXEC), 0);
    xvfb_ = ChildProcess::start({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"},
                                temp_ / "xvfb.log", {}, display_pipe[1]);
    ::close(display_pipe[1]);
    auto display = read_line(display_pipe[0], 10s);
    ::close(display_pipe[0]);
    ASSERT_TRUE(xvfb_ && display && !display->empty()) << read_file(temp_ / "xvfb.log");
    display_ = ":" + *display;
  }

  void TearDown() override {
    facility_.reset();  // drops every responder, so every waiter ends
    waiters_.join_all();
    EXPECT_EQ(slots_.live(), 0u);
    monitor_.reset();
    dunst_.reset();
    xvfb_.reset();
  }

  // Starts dunst on the given bus (the session bus when empty) and waits until it holds the
  // notification service's name there.
  std::unique_ptr<ChildProcess> launch_dunst(const std::string& markup, const QDBusConnection& bus,
                                            const std::string& bus_address = {}) {
    fs::path configuration = temp_ / ("dunstrc-" + markup);
    write_file(configuration, "[global]\n"
                              "    font = Monospace 8\n"
                              "    markup = " + markup + "\n"
                              "    dmenu = " + (temp_ / "choose-action").string() + " " + choice_file().string() + "\n"
                              "    browser = /bin/false\n"
                              "    idle_threshold = 0\n"
                              "    history_length = 20\n"
                              "[urgency_low]\n    timeout = 0\n"
                              "[urgency_normal]\n    timeout = 0\n"
                              "[urgency_critical]\n    timeout = 0\n");
    std::vector<std::string> environment = {"DISPLAY=" + display_,
                                            "XDG_CONFIG_HOME=" + (temp_ / "config").string(),
                                            "XDG_CONFIG_DIRS=" + (temp_ / "config").string()};
    if (!bus_address.empty()) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    auto dunst = ChildProcess::start({"/usr/bin/dunst", "-config", configuration.string()}, temp_ / "dunst.log",
                                     environment);
    EXPECT_TRUE(wait_until([&] { return bus.interface()->isServiceRegistered(notification_service).value(); }))
        << read_file(temp_ / "dunst.log");
    return dunst;
  }

  void start_dunst(const std::string& markup = "full") {
    dunst_ = launch_dunst(markup, QDBusConnection::sessionBus());
  }

  // Watches every call to and every signal of the notification service on the session bus.
  void start_monitor() {
    monitor_ = ChildProcess::start({"/usr/bin/dbus-monitor", "--session",
                                    "type='method_call',interface='org.freedesktop.Notifications'",
                                    "type='signal',interface='org.freedesktop.Notifications'"},
                                   monitor_file());
    ASSERT_TRUE(wait_until([&] { return monitored().find("NameLost") != std::string::npos; }));
  }
  fs::path monitor_file() const { return temp_ / "monitor.txt"; }
  std::string monitored() const { return read_file(monitor_file()); }

  fs::path choice_file() const { return temp_ / "choice"; }

  ToolRun dunstctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/dunstctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_tool(command, temp_.path());
  }
  std::string displayed() {
    std::string count = dunstctl({"count", "displayed"}).output;
    while (!count.empty() && (count.back() == '\n' || count.back() == ' ')) count.pop_back();
    return count;
  }

  // With the default call time-out: a server that answers is never near it, also on a loaded machine.
  void use_session_bus_facility() {
    facility_ = std::make_unique<DbusNotificationFacility>(QDBusConnection::sessionBus());
  }

  NotificationSender sender() {
    NotificationSender sender;
    sender.facility = facility_.get();
    sender.action_slots = &slots_;
    sender.start_thread = waiters_.starter();
    return sender;
  }

  std::expected<void, std::string> send(std::string_view title, std::string_view body, bool with_action) {
    NotificationSender through = sender();
    NotificationCallback on_inbox;
    if (with_action) on_inbox = [this] { ++callbacks_; };
    return off_main_thread(
        [&] { return send_desktop_notification(through, application_configuration(), title, body, on_inbox); });
  }

  NotificationPermission permission() {
    return off_main_thread([&] { return read_notification_permission(facility_.get(), "org.orvel.tavren.desktop"); });
  }

  TempDir temp_;
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_, dunst_, monitor_;
  NotificationActionSlots slots_;
  std::atomic<int> callbacks_{0};
  testing::NotificationThreads waiters_;
  std::unique_ptr<DbusNotificationFacility> facility_;
};

TEST_F(NotificationServerTest, PermissionFollowsTheServiceOnTheBus) {
  use_session_bus_facility();
  EXPECT_EQ(notification_permission_name(permission()), "unknown") << "no notification service yet";

  {
    // A program that holds the service's name but answers none of its methods.
    QDBusConnection broken = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "broken-service");
    ASSERT_TRUE(broken.registerService(notification_service));
    EXPECT_EQ(notification_permission_name(permission()), "unknown");
    auto refused = send("Title", "Body", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_sent);
    EXPECT_EQ(slots_.live(), 0u);
    broken.unregisterService(notification_service);
  }
  QDBusConnection::disconnectFromBus("broken-service");

  start_dunst();
  EXPECT_EQ(notification_permission_name(permission()), "granted");
}

TEST_F(NotificationServerTest, AServiceThatNeverAnswersIsGivenUpOnAfterTheCallTimeOut) {
  // The application's own facility: the session bus and the default call time-out.
  facility_ = std::make_unique<DbusNotificationFacility>();
  SilentNotificationService silent;
  const QString holder_name = QStringLiteral("silent-service");
  auto holder = std::make_optional(QDBusConnection::connectToBus(QDBusConnection::SessionBus, holder_name));
  ASSERT_TRUE(holder->registerVirtualObject(notification_path, &silent));
  ASSERT_TRUE(holder->registerService(notification_service));

  // A permission read and a send with the inbox action at once, each on a worker as the
  // application runs them, so the test waits for one time-out rather than two. The bound is
  // well above the facility's time-out and below the bus library's own default (25 s), so a call
  // left to that default fails here too.
  constexpr std::chrono::milliseconds bound = 20s;
  static_assert(DbusNotificationFacility::default_call_timeout * 3 / 2 < bound);
  std::optional<NotificationPermission> read;
  std::optional<std::expected<void, std::string>> sent;
  std::atomic<int> finished{0};
  const NotificationSender through = sender();
  const auto started = std::chrono::steady_clock::now();
  {
    std::jthread reader([&] {
      read = read_notification_permission(facility_.get(), "org.orvel.tavren.desktop");
      ++finished;
    });
    std::jthread sending([&] {
      sent = send_desktop_notification(through, application_configuration(), "Orvel Tavren needs a decision",
                                       "Body.", [this] { ++callbacks_; });
      ++finished;
    });
    const bool returned = wait_until([&] { return finished == 2; }, static_cast<int>(bound.count()));
    EXPECT_TRUE(returned) << "still waiting after " << bound.count() << " ms";
    if (!returned) {
      // Closing the silent service's connection makes the bus fail the calls, so the workers end.
      holder.reset();
      QDBusConnection::disconnectFromBus(holder_name);
      wait_until([&] { return finished == 2; });
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::vector<std::string> members = silent.members();
  auto was_called = [&](const char* member) { return std::ranges::find(members, member) != members.end(); };
  EXPECT_TRUE(was_called("GetServerInformation") && was_called("GetCapabilities"))
      << "the calls reached the service and were left unanswered";
  ASSERT_TRUE(read && sent) << "after " << elapsed.count() << " ms";
  EXPECT_EQ(notification_permission_name(*read), "unknown");
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error(), not_sent);
  EXPECT_EQ(slots_.live(), 0u) << "the refused send gives its action slot back";
  EXPECT_EQ(callbacks_, 0);

  // Once a real service holds the name, the same facility reads it and sends through it.
  holder.reset();
  QDBusConnection::disconnectFromBus(holder_name);
  ASSERT_TRUE(wait_until([] {
    return !QDBusConnection::sessionBus().interface()->isServiceRegistered(notification_service).value();
  }));
  start_dunst();
  EXPECT_EQ(notification_permission_name(permission()), "granted");
  EXPECT_TRUE(send("Orvel Tavren needs a decision", "Body.", true));
  EXPECT_EQ(slots_.live(), 1u);
  EXPECT_EQ(displayed(), "1");
}

TEST_F(NotificationServerTest, ArrivesWithTheInboxActionAndAClickOpensTheInboxOnce) {
  start_dunst();
  start_monitor();
  use_session_bus_facility();

  ASSERT_TRUE(send("Orvel Tavren needs a decision", "Open Orvel Tavren to review local approvals.", true));
  ASSERT_TRUE(wait_until([&] { return monitored().find("member=Notify") != std::string::npos; }));
  const std::string call = monitored().substr(monitored().find("member=Notify"));
  EXPECT_NE(call.find("   string \"Orvel Tavren\"\n"
                      "   uint32 0\n"
                      "   string \"\"\n"
                      "   string \"Orvel Tavren needs a decision\"\n"
                      "   string \"Open Orvel Tavren to review local approvals.\"\n"
                      "   array [\n"
                      "      string \"default\"\n"
                      "      string \"Open inbox\"\n"
                      "      string \"tavren-inbox\"\n"
                      "      string \"Open inbox\"\n"
                      "   ]\n"
                      "   array [\n"
                      "      dict entry(\n"
                      "         string \"desktop-entry\"\n"
                      "         variant             string \"org.orvel.tavren.desktop\"\n"
                      "      )\n"
                      "   ]\n"
                      "   int32 -1\n"),
            std::string::npos)
      << call;
  EXPECT_EQ(displayed(), "1");
  EXPECT_EQ(slots_.live(), 1u);

  // dunst's "action" on the notification is its default action: a click on it.
  EXPECT_EQ(dunstctl({"action", "0"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return callbacks_ == 1 && slots_.live() == 0; }))
      << "callbacks " << callbacks_ << ", live waiters " << slots_.live() << "\n" << monitored();
  EXPECT_NE(monitored().find("string \"default\"\n", monitored().find("member=ActionInvoked")), std::string::npos);

  // A second click on the same notification: its waiter has ended, nothing runs again.
  EXPECT_EQ(dunstctl({"action", "0"}).status, 0);
  spin_for(300);
  EXPECT_EQ(callbacks_, 1);
}

TEST_F(NotificationServerTest, OpenInboxFromTheActionMenuAnswersOnlyThatNotification) {
  start_dunst();
  use_session_bus_facility();
  ASSERT_TRUE(send("First approval", "Body one.", true));
  ASSERT_TRUE(send("Second approval", "Body two.", true));
  ASSERT_TRUE(send("Update ready", "Without an action.", false));
  EXPECT_EQ(slots_.live(), 2u);
  EXPECT_EQ(displayed(), "3");

  write_file(choice_file(), "(Second approval)\n,tavren-inbox]\n");
  EXPECT_EQ(dunstctl({"context"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return callbacks_ == 1 && slots_.live() == 1; }))
      << "callbacks " << callbacks_ << ", live waiters " << slots_.live();
  const std::string menu = read_file(choice_file().string() + ".menu");
  EXPECT_NE(menu.find("#Open inbox (First approval) ["), std::string::npos) << menu;
  EXPECT_NE(menu.find(",tavren-inbox]"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("(Update ready)"), std::string::npos) << "a notification without an action offers none\n" << menu;

  // Closing the other one ends its waiter without opening anything.
  EXPECT_EQ(dunstctl({"close-all"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return slots_.live() == 0; }));
  EXPECT_EQ(callbacks_, 1);
}

TEST_F(NotificationServerTest, SignalsFromAnyoneButTheServerAreIgnoredAndClosingEndsTheWaiter) {
  start_dunst();
  start_monitor();
  use_session_bus_facility();
  ASSERT_TRUE(send("Orvel Tavren needs a decision", "Body.", true));

  // Another program on the bus forges the service's signals, to everyone and to us alone.
  const std::string ours = QDBusConnection::sessionBus().baseService().toStdString();
  for (std::string id : {"1", "2", "3"}) {
    for (const std::vector<std::string>& destination : {std::vector<std::string>{}, {"--dest", ours}}) {
      std::vector<std::string> command = {"/usr/bin/gdbus", "emit", "--session", "--object-path",
                                          "/org/freedesktop/Notifications", "--signal",
                                          "org.freedesktop.Notifications.ActionInvoked"};
      command.insert(command.end(), destination.begin(), destination.end());
      command.insert(command.end(), {id, "tavren-inbox"});
      EXPECT_EQ(run_tool(command, temp_.path()).status, 0);
    }
  }
  ASSERT_TRUE(wait_until([&] {
    std::string seen = monitored();
    std::size_t forged = 0;
    for (auto at = seen.find("member=ActionInvoked"); at != std::string::npos;
         at = seen.find("member=ActionInvoked", at + 1))
      ++forged;
    return forged >= 6;
  }));
  spin_for(300);
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(slots_.live(), 1u);

  EXPECT_EQ(dunstctl({"close"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return slots_.live() == 0; }));
  EXPECT_EQ(callbacks_, 0);
  EXPECT_NE(monitored().find("member=NotificationClosed"), std::string::npos);
}

TEST_F(NotificationServerTest, BodiesArriveAsPlainText) {
  struct Case {
    const char* markup;  // dunst's setting; with "full" it reads markup in bodies
    const char* body_on_the_wire;
  };
  const std::vector<Case> cases = {
      {"full", "   string \"&lt;b&gt;3 approvals&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;more&lt;/a&gt;\"\n"},
      {"no", "   string \"<b>3 approvals</b> & <a href=\"x\">more</a>\"\n"},
  };
  use_session_bus_facility();
  for (const Case& test : cases) {
    start_dunst(test.markup);
    start_monitor();
    ASSERT_TRUE(send("Orvel Tavren", "<b>3 approvals</b> & <a href=\"x\">more</a>", false)) << test.markup;
    EXPECT_TRUE(wait_until([&] { return monitored().find(test.body_on_the_wire) != std::string::npos; }))
        << test.markup << "\n" << monitored();
    monitor_.reset();
    fs::remove(monitor_file());
    dunst_.reset();
    ASSERT_TRUE(wait_until([] {
      return !QDBusConnection::sessionBus().interface()->isServiceRegistered(notification_service).value();
    }));
  }
}

TEST_F(NotificationServerTest, WaitersEndWhenTheServerOrTheBusGoesAway) {
  start_dunst();
  use_session_bus_facility();
  ASSERT_TRUE(send("Orvel Tavren needs a decision", "Body.", true));
  EXPECT_EQ(slots_.live(), 1u);
  dunst_->signal(SIGKILL);  // no goodbye: only the bus tells that it left
  EXPECT_TRUE(wait_until([&] { return slots_.live() == 0; })) << "the server's departure ends the waiter";
  EXPECT_EQ(callbacks_, 0);
  dunst_.reset();

  // A bus of its own with a dunst on it, then the bus ends.
  int address_pipe[2];
  ASSERT_EQ(::pipe2(address_pipe, O_CLOEXEC), 0);
  auto bus = ChildProcess::start(
      {"/usr/bin/dbus-daemon", "--config-file=" TAVREN_NOTIFICATIONS_BUS_CONFIG, "--nofork", "--print-address=3"},
      temp_ / "second-bus.log", {}, address_pipe[1]);
  ::close(address_pipe[1]);
  auto address = read_line(address_pipe[0], 10s);
  ::close(address_pipe[0]);
  ASSERT_TRUE(bus && address) << read_file(temp_ / "second-bus.log");
  {
    QDBusConnection second = QDBusConnection::connectToBus(QString::fromStdString(*address), "second-bus");
    ASSERT_TRUE(second.isConnected());
    auto second_dunst = launch_dunst("full", second, *address);
    facility_ = std::make_unique<DbusNotificationFacility>(second);
    EXPECT_EQ(notification_permission_name(permission()), "granted");
    ASSERT_TRUE(send("On the second bus", "Body.", true));
    EXPECT_EQ(slots_.live(), 1u);

    bus->signal(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return slots_.live() == 0; })) << "the lost connection ends the waiter";
    EXPECT_EQ(callbacks_, 0);
    auto refused = send("After the bus", "Body.", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_sent);
    EXPECT_EQ(notification_permission_name(permission()), "unknown") << "the bus is gone";
    EXPECT_EQ(slots_.live(), 0u);
    facility_.reset();
  }
  QDBusConnection::disconnectFromBus("second-bus");
}

// Runs the program again inside a private session bus of its own, unless it already is there or
// only lists its tests.
int run_inside_private_bus(const std::vector<char*>& original_arguments) {
  ::setenv(private_bus_marker, "1", 1);
  std::vector<std::string> arguments = {"/usr/bin/dbus-run-session",
                                        "--config-file=" TAVREN_NOTIFICATIONS_BUS_CONFIG, "--",
                                        fs::read_symlink("/proc/self/exe").string()};
  for (std::size_t index = 1; index < original_arguments.size(); ++index) arguments.emplace_back(original_arguments[index]);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::perror("dbus-run-session");
  return 1;
}

}  // namespace
}  // namespace tavren

int main(int argc, char** argv) {
  std::vector<char*> original_arguments(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests) && std::getenv(tavren::private_bus_marker) == nullptr) {
    return tavren::run_inside_private_bus(original_arguments);
  }
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
