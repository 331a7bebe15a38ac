#pragma once

// The desktop program run for real by an end-to-end test: a home of its own with the fake Core in
// it (AppHome), the running program (RunningApp), and what a test reads from outside: its windows,
// screenshots of them, its diagnostic log and its standard error.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_core.h"
#include "support/temp_dir.h"

namespace tavren::testing {

inline constexpr const char* window_title_pattern = "^Orvel Tavren$";

// Preferences with which closing the main window ends the program.
inline constexpr const char* preferences_closing_window =
    R"({"schema":"orvel-tavren-desktop-preferences.v3","launchAtLogin":false,"notifications":true,"hideOnClose":false,"updateChannel":"stable"})";

// Whether the process runs the fake Core (any copy of it).
inline bool is_fake_core_process(pid_t pid) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  // The fake Core under its own name, or laid out as the bundled Core.
  return !error && (executable.filename() == fake_core_executable().filename() || executable.filename() == "orvel-tavren");
}

// A program's standard output, or none when it could not run in time or failed.
inline std::optional<std::string> run_tool(const QString& program, const QStringList& arguments,
                                           int timeout_ms = 15'000) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit) return std::nullopt;
  if (process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput().toStdString();
}

// Saves a screenshot of the window (ImageMagick's `import`); false when it could not.
inline bool take_screenshot(unsigned long window, const std::filesystem::path& png) {
  return run_tool("import", {"-window", QString::number(window), QString::fromStdString(png.string())}).has_value();
}

// The standard deviation of the grey values of a window's pixels: 0 for one flat colour.
inline double window_contrast(unsigned long window, const std::filesystem::path& png) {
  if (!take_screenshot(window, png)) return 0;
  auto measured = run_tool("convert", {QString::fromStdString(png.string()), "-colorspace", "Gray", "-format",
                                       "%[fx:standard_deviation]", "info:"});
  return measured ? std::atof(measured->c_str()) : 0;
}

// The mean colour of a screenshot, each channel 0 to 255.
struct MeanColour {
  double red = 0, green = 0, blue = 0;
  double largest_difference(const MeanColour& other) const {
    return std::max({std::abs(red - other.red), std::abs(green - other.green), std::abs(blue - other.blue)});
  }
};
inline std::ostream& operator<<(std::ostream& out, const MeanColour& colour) {
  return out << "rgb(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

inline std::optional<MeanColour> window_mean_colour(unsigned long window, const std::filesystem::path& png) {
  if (!take_screenshot(window, png)) return std::nullopt;
  auto measured = run_tool("convert", {QString::fromStdString(png.string()), "-format",
                                       "%[fx:255*mean.r] %[fx:255*mean.g] %[fx:255*mean.b]", "info:"});
  if (!measured) return std::nullopt;
  MeanColour colour;
  std::istringstream in(*measured);
  if (!(in >> colour.red >> colour.green >> colour.blue)) return std::nullopt;
  return colour;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits (without an event loop of its own) until the condition holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A home of its own for one run of the program, with the fake Core inside it.
class AppHome {
 public:
  AppHome()
      : home_(temp_.path() / "home"),
        data_home_(home_ / ".local" / "share"),
        runtime_(temp_.path() / "runtime"),
        fake_((std::filesystem::create_directories(home_), home_)) {
    std::filesystem::create_directories(data_home_);
    std::filesystem::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;
  // Ends what the fake Core's calls left running (a Core told to wait outlives a program that was
  // stopped before its deadline ended the call): only the processes of this home's invocation log.
  ~AppHome() {
    for (const auto& call : fake_.invocations()) {
      if (call.pid > 0 && process_is_running(call.pid) && is_fake_core_process(call.pid)) ::kill(call.pid, SIGKILL);
    }
  }

  FakeCore& fake() { return fake_; }
  const FakeCore& fake() const { return fake_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  std::filesystem::path app_data_dir() const { return data_home_ / "org.orvel.tavren.desktop"; }
  std::filesystem::path log_path() const { return app_data_dir() / "logs" / "desktop-startup.jsonl"; }
  // Where a RunningApp that keeps its standard error writes it.
  std::filesystem::path stderr_path() const { return temp_.path() / "desktop-stderr.txt"; }

  // Leaves the Core override unset, so that the program runs the bundled Core beside it (which
  // must be the fake Core) with this home's scenario.
  AppHome& use_bundled_core() {
    fake_as_override_ = false;
    return *this;
  }

  // One more variable for the program (set after the others, so it may replace one of them).
  AppHome& set_environment(std::string name, std::string value) {
    extra_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  void write_preferences(const std::string& text) const {
    std::filesystem::create_directories(app_data_dir());
    std::ofstream(app_data_dir() / "desktop-preferences.json") << text;
  }

  // HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, and the fake Core as the Core override with its
  // scenario and Core home (inside HOME), then the extra variables.
  std::vector<std::pair<std::string, std::string>> environment() const {
    std::vector<std::pair<std::string, std::string>> variables = {
        {"HOME", home_.string()}, {"XDG_DATA_HOME", data_home_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}};
    for (auto& variable : fake_.environment(fake_as_override_)) variables.push_back(variable);
    for (auto& variable : extra_) variables.push_back(variable);
    return variables;
  }

  std::string log_text() const { return read_file(log_path()); }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
  }
  std::vector<nlohmann::json> events_named(std::string_view name) const {
    std::vector<nlohmann::json> found;
    for (auto& event : events()) {
      if (event.value("event", "") == name) found.push_back(std::move(event));
    }
    return found;
  }
  std::optional<nlohmann::json> event(std::string_view name, std::string_view outcome) const {
    for (auto& event : events()) {
      if (event.value("event", "") == name && event.value("outcome", "") == outcome) return event;
    }
    return std::nullopt;
  }

 private:
  TempDir temp_;
  std::filesystem::path home_, data_home_, runtime_;
  FakeCore fake_;
  std::vector<std::pair<std::string, std::string>> extra_;
  bool fake_as_override_ = true;
};

// The program, started with an AppHome's environment; ended when it goes.
class RunningApp {
 public:
  enum class StandardError { forwarded, kept };  // kept: into the home's stderr_path()

  explicit RunningApp(const AppHome& home, const QStringList& arguments = {},
                      StandardError standard_error = StandardError::forwarded,
                      const QString& executable = TAVREN_DESKTOP_EXECUTABLE) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : home.environment()) {
      environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    process_.setProcessEnvironment(environment);
    if (standard_error == StandardError::kept) {
      process_.setStandardErrorFile(QString::fromStdString(home.stderr_path().string()));
    } else {
      process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(executable, arguments);
    process_.waitForStarted(10'000);
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp() { stop(); }

  // Asks the program to end (SIGTERM), then kills it if it does not.
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10'000)) process_.kill();
    process_.waitForFinished(5'000);
  }

  qint64 pid() const { return process_.processId(); }
  bool running() { return process_.state() != QProcess::NotRunning; }
  bool wait_for_exit(int timeout_ms) { return process_.waitForFinished(timeout_ms); }
  int exit_code() const { return process_.exitCode(); }
  QProcess::ExitStatus exit_status() const { return process_.exitStatus(); }

  // The program's top-level windows titled "Orvel Tavren" (only the mapped ones by default).
  std::vector<unsigned long> windows(bool visible_only = true) const {
    QStringList arguments = {"search", "--all"};
    if (visible_only) arguments << "--onlyvisible";
    arguments << "--pid" << QString::number(pid()) << "--name" << window_title_pattern;
    QProcess search;
    search.start("xdotool", arguments);
    search.waitForFinished(10'000);
    std::vector<unsigned long> found;
    std::istringstream in(search.readAllStandardOutput().toStdString());
    for (unsigned long id; in >> id;) found.push_back(id);
    return found;
  }

 private:
  QProcess process_;
};

}  // namespace tavren::testing
