#pragma once

// Helpers for tests of the window hand-off and the commands that drive it: an application with a
// real main thread of its own, a main window that may be used from several threads, the lines of
// the diagnostic log, and a capture of standard error that can be read while threads write to it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell_view.h"
#include "support/fake_application.h"
#include "support/temp_dir.h"

namespace tavren::testing {

// A FakeApplication whose main thread is a real thread running a task queue, as the desktop's
// event loop does: run_on_main_thread from another thread queues the task and waits for it; on
// the main thread it runs the task at once.
class MainLoopApplication : public FakeApplication {
 public:
  MainLoopApplication() {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    loop_ = std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      run();
    });
    main_id_ = id.get();
  }
  ~MainLoopApplication() override {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    loop_.join();
  }

  bool run_on_main_thread(std::function<void()> task) override {
    if (on_main_thread()) {
      task();
      return true;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
      task();
      done.set_value();
    });
    finished.wait();
    return true;
  }

  // Queues a task on the main thread without waiting.
  void post(std::function<void()> task) {
    {
      std::scoped_lock lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
  }
  // Runs the task on the main thread; the future is ready when it has run.
  std::future<void> run_later(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    return finished;
  }
  // Tasks queued and not yet started.
  std::size_t queued() const {
    std::scoped_lock lock(mutex_);
    return tasks_.size();
  }
  // Keeps the main thread busy until the returned function is called, so that what is posted
  // meanwhile queues up in order. Returns once the main thread is held.
  std::function<void()> hold_main_thread() {
    auto release = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::promise<void>>();
    post([released = release->get_future().share(), held] {
      held->set_value();
      released.wait();
    });
    held->get_future().wait();
    return [release] { release->set_value(); };
  }
  // Waits up to 10 s until this many tasks are queued; whether they are.
  bool wait_until_queued(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queued() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }
  std::thread::id main_thread_id() const { return main_id_; }

 private:
  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread::id main_id_;
  std::thread loop_;
};

// Waits for work that two threads could block for ever; a deadlock ends the test binary with a
// message rather than hanging it.
template <class Future>
void finish_or_abort(Future& future, std::string_view what) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %.*s did not finish\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

// A main window that records every operation with the thread it ran on. Like a web view, it
// shows the address of an accepted navigation: at once, or, with commit_later, only once the test
// commits or fails the load, which until then is the window's loading address. Safe to use from
// several threads.
class RecordingShellWindow : public ShellWindow {
 public:
  struct Operation {
    std::string name;  // "show", "unminimize", "focus", "eval:<script>", "navigate:<url>", "current_url"
    std::thread::id thread;
  };

  bool show() override { return record("show"); }
  bool unminimize() override { return record("unminimize"); }
  bool focus() override { return record("focus"); }
  bool eval_script(const std::string& script) override { return record("eval:" + script); }
  bool navigate(const std::string& url) override {
    std::function<void()> hook;
    {
      std::scoped_lock lock(mutex_);
      hook = navigate_hook_;
    }
    if (hook) hook();
    std::scoped_lock lock(mutex_);
    operations_.push_back({"navigate:" + url, std::this_thread::get_id()});
    if (accept_navigation_) (commit_later_ ? loading_ : url_) = url;
    return accept_navigation_;
  }
  std::optional<std::string> current_url() override {
    std::scoped_lock lock(mutex_);
    operations_.push_back({"current_url", std::this_thread::get_id()});
    return url_;
  }
  std::optional<std::string> loading_url() override {
    std::scoped_lock lock(mutex_);
    return loading_;
  }

  void set_loading(std::optional<std::string> url) {
    std::scoped_lock lock(mutex_);
    loading_ = std::move(url);
  }
  // Accepted loads stay loading until commit_load or fail_load.
  void commit_later(bool later) {
    std::scoped_lock lock(mutex_);
    commit_later_ = later;
  }
  // The load that runs commits: the window shows its address.
  void commit_load() {
    std::scoped_lock lock(mutex_);
    if (loading_) url_ = std::exchange(loading_, std::nullopt);
  }
  // The load that runs ends without committing: the window stays where it was.
  void fail_load() {
    std::scoped_lock lock(mutex_);
    loading_.reset();
  }

  // The address shown now, without recording a read.
  std::optional<std::string> url() const {
    std::scoped_lock lock(mutex_);
    return url_;
  }
  void set_url(std::optional<std::string> url) {
    std::scoped_lock lock(mutex_);
    url_ = std::move(url);
  }
  void accept_navigation(bool accept) {
    std::scoped_lock lock(mutex_);
    accept_navigation_ = accept;
  }
  // Runs at the start of every navigate, outside the window's lock (to block or count).
  void on_navigate(std::function<void()> hook) {
    std::scoped_lock lock(mutex_);
    navigate_hook_ = std::move(hook);
  }

  std::vector<Operation> operations() const {
    std::scoped_lock lock(mutex_);
    return operations_;
  }
  std::vector<std::string> operation_names() const {
    std::vector<std::string> names;
    for (const auto& operation : operations()) names.push_back(operation.name);
    return names;
  }
  // The operations other than reading the address.
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const auto& operation : operations()) {
      if (operation.name != "current_url") names.push_back(operation.name);
    }
    return names;
  }
  void clear_operations() {
    std::scoped_lock lock(mutex_);
    operations_.clear();
  }

 private:
  bool record(std::string name) {
    std::scoped_lock lock(mutex_);
    operations_.push_back({std::move(name), std::this_thread::get_id()});
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<Operation> operations_;
  std::optional<std::string> url_;
  std::optional<std::string> loading_;
  bool accept_navigation_ = true;
  bool commit_later_ = false;
  std::function<void()> navigate_hook_;
};

// The events of the application's diagnostic log, in order; only those named `event` when given.
inline std::vector<nlohmann::json> diagnostic_events(const FakeApplication& app,
                                                     std::optional<std::string_view> event = std::nullopt) {
  std::vector<nlohmann::json> events;
  std::ifstream log(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto parsed = nlohmann::json::parse(line);
    if (!event || parsed.value("event", "") == *event) events.push_back(std::move(parsed));
  }
  return events;
}

// The whole text of the application's diagnostic log.
inline std::string diagnostic_log_text(const FakeApplication& app) {
  std::ifstream log(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
}

// An event's fields besides the ones every event carries (schema, timestamp, session, sequence,
// versions, platform, process).
inline nlohmann::json event_fields(nlohmann::json event) {
  for (const char* common : {"schema", "timestamp", "sessionId", "sequence", "appVersion", "platform", "architecture",
                             "processId"}) {
    event.erase(common);
  }
  return event;
}

// Sends this process's standard error to a file for the life of the object; what was written
// can be read at any time, also while other threads still write.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::ifstream file(path_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // Waits up to `limit` until the text contains `part`.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  TempDir directory_;
  std::filesystem::path path_ = directory_.path() / "stderr.txt";
  int saved_ = -1;
};

}  // namespace tavren::testing
