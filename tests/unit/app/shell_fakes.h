#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_view.h"
#include "platform/opener.h"

namespace tavren::testing {

// Records every opener command; answers with a preset result.
class RecordingOpener : public platform::Opener {
 public:
  std::expected<void, platform::OpenerFailure> run(const platform::OpenerCommand& command) override {
    std::scoped_lock lock(mutex_);
    commands_.push_back(command);
    return result_;
  }
  void answer(std::expected<void, platform::OpenerFailure> result) {
    std::scoped_lock lock(mutex_);
    result_ = result;
  }
  // The copy is made under the lock, so a test can walk it while other threads still call run.
  std::vector<platform::OpenerCommand> commands() const {
    std::scoped_lock lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::OpenerCommand> commands_;
  std::expected<void, platform::OpenerFailure> result_;
};

// A main window that records the operations asked of it, in order.
class FakeShellWindow : public ShellWindow {
 public:
  bool show() override { return record("show"); }
  bool unminimize() override { return record("unminimize"); }
  bool focus() override { return record("focus"); }
  bool eval_script(const std::string& script) override { return record("eval:" + script); }
  bool navigate(const std::string& url) override { return record("navigate:" + url); }
  std::optional<std::string> current_url() override {
    record("current_url");
    return url;
  }
  // Unlike current_url, this read leaves no entry in operations.
  std::optional<std::string> loading_url() override { return loading; }

  std::vector<std::string> operations;
  // A false here doesn't stop the logging, and current_url ignores it.
  bool succeeds = true;
  std::optional<std::string> url;
  std::optional<std::string> loading;

 private:
  bool record(std::string operation) {
    operations.push_back(std::move(operation));
    return succeeds;
  }
};

}  // namespace tavren::testing
