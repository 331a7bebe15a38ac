#pragma once

// Shared parts of the Core update tests: the diagnostic log, and a managed runtime whose Core is
// a copy of the fake Core.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_executable.h"
#include "core/diagnostics.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/support.h"

namespace tavren::testing {

inline std::vector<nlohmann::json> logged_events(const ApplicationHandle& app, std::string_view name = {}) {
  std::vector<nlohmann::json> events;
  auto path = diagnostic_log_path(app);
  if (!path) return events;
  std::ifstream in(*path);
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::json::parse(line);
    if (name.empty() || event.value("event", "") == name) events.push_back(std::move(event));
  }
  return events;
}

// The fake Core installed as the managed runtime's version `version`: the version folder's copy,
// the pointer naming it and the managed path slot holding it. The slot is cleared afterwards.
class ManagedFakeCore {
 public:
  ManagedFakeCore(const FakeApplication& app, std::string version) : paths_(core_update_paths_in(app.app_data_dir())) {
    const std::filesystem::path executable = paths_.versions / version / std::string(managed_core_executable_name);
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file(fake_core_executable(), executable, std::filesystem::copy_options::overwrite_existing);
    pointer_ = {std::string(core_install_schema), version, std::string(40, 'a'), std::string(managed_core_target),
                managed_relative_path(version), std::string(64, 'b'), "2025-01-02T03:04:05+00:00"};
    if (!write_managed_core_pointer(paths_.pointer, pointer_)) throw std::runtime_error("pointer not written");
    set_cached_managed_core_path(std::filesystem::canonical(executable));
  }
  ManagedFakeCore(const ManagedFakeCore&) = delete;
  ManagedFakeCore& operator=(const ManagedFakeCore&) = delete;
  ~ManagedFakeCore() { set_cached_managed_core_path(std::nullopt); }

  const CoreUpdatePaths& paths() const { return paths_; }

 private:
  CoreUpdatePaths paths_;
  ManagedCorePointer pointer_;
};

}  // namespace tavren::testing
