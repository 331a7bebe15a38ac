#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "support/temp_dir.h"

namespace tavren::testing {

// An application handle for tests: a temporary roaming folder, recorded events, inline dispatch.
class FakeApplication : public ApplicationHandle {
 public:
  struct EmittedEvent {
    std::string name;
    nlohmann::json payload;
  };

  FakeApplication() : configuration_(application_configuration()) {}

  const ApplicationConfiguration& configuration() const override { return configuration_; }
  ApplicationConfiguration& mutable_configuration() { return configuration_; }

  std::optional<std::filesystem::path> roaming_data_folder() const override {
    if (!has_roaming_folder_) return std::nullopt;
    return roaming_.path();
  }
  void remove_roaming_folder() { has_roaming_folder_ = false; }
  std::filesystem::path app_data_dir() const { return roaming_.path() / configuration_.identifier; }

  ControllerStore& controllers() override { return controllers_; }

  bool emit(std::string_view event, const nlohmann::json& payload) override {
    std::scoped_lock lock(mutex_);
    events_.push_back({std::string(event), payload});
    return emit_succeeds_;
  }
  void set_emit_succeeds(bool succeeds) { emit_succeeds_ = succeeds; }
  std::vector<EmittedEvent> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }

  // Runs the task at once, as the main thread would; refuses it (and runs nothing) once told to,
  // as a shell whose event loop has ended does.
  bool run_on_main_thread(std::function<void()> task) override {
    if (!main_thread_runs_) return false;
    task();
    return true;
  }
  void set_main_thread_runs(bool runs) { main_thread_runs_ = runs; }

 private:
  ApplicationConfiguration configuration_;
  TempDir roaming_;
  bool has_roaming_folder_ = true;
  ControllerStore controllers_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  bool emit_succeeds_ = true;
  bool main_thread_runs_ = true;
};

}  // namespace tavren::testing
