#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/fake_core.h"

namespace tavren::testing {

// The helper child of the process tests (child_helper.cpp lists its steps).
inline std::filesystem::path child_helper_path() { return TAVREN_CHILD_HELPER; }

// The process id a helper wrote to a file, waiting up to ten seconds for the file (a loaded
// machine may take a while to start the helper).
inline std::optional<pid_t> read_pid_file(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream file(path);
    long pid = 0;
    if (file >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Whether the process has ended within ten seconds (ending a process takes the system a moment,
// more on a loaded machine).
inline bool process_ends_soon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_is_running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ends a process the test started (by its id) if it still runs.
inline void end_process(std::optional<pid_t> pid) {
  if (pid && process_is_running(*pid)) ::kill(*pid, SIGKILL);
}

// The full path of a program on PATH.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    auto candidate = std::filesystem::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a tool to its end with its output on the null device; its exit code, or -1 when it could
// not be started or did not end within 30 s.
inline int run_tool(const std::filesystem::path& program, std::vector<std::string> arguments) {
  auto child = platform::spawn_process(platform::SpawnRequest{
      .program = program,
      .arguments = std::move(arguments),
      .environment = platform::child_environment(),
      .capture_output = false,
  });
  if (!child) return -1;
  auto exited = child->wait_for_exit(std::chrono::seconds(30));
  return exited && *exited ? **exited : -1;
}

}  // namespace tavren::testing
