#pragma once

// Helpers of the Windows tests (run under Wine): temporary folders, environment variables for one
// scope, the test programs' paths, and a process runner with pipes for all three streams.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/command_line.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace tavren::testing {

using platform::windows::UniqueHandle;

// The test programs are built beside the test executables.
inline std::filesystem::path test_program(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).parent_path() / name;
}
inline std::filesystem::path child_helper_path() { return test_program(L"tavren_windows_child_helper.exe"); }

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    static unsigned counter = 0;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / (L"tavren-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64()));
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no temporary folder");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Sets (or, without a value, removes) a variable of this process for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, std::optional<std::string> value)
      : name_(*platform::windows::to_wide(name)) {
    wchar_t buffer[32768];
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
    if (length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) previous_ = std::wstring(buffer, length);
    set(value ? platform::windows::to_wide(*value) : std::nullopt);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { set(previous_); }

 private:
  void set(const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// Whether the process with this id still runs.
inline bool process_is_running(unsigned long id) {
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Whether the process ends within ten seconds (a loaded machine takes a while).
inline bool process_ends_soon(unsigned long id) {
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
  return !process || ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}

// Ends a process the test started, if it still runs.
inline void end_process(std::optional<unsigned long> id) {
  if (!id) return;
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, *id));
  if (process) ::TerminateProcess(process.get(), 1);
}

// The process id a helper wrote to a file, waiting up to ten seconds for it.
inline std::optional<unsigned long> read_pid_file(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream file(path);
    unsigned long id = 0;
    if (file >> id && id > 0) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

struct ProcessRun {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;
  std::string error;
};

struct RunOptions {
  std::string input;
  bool close_output = false;  // the output pipe's read end is closed before the program writes
  std::chrono::seconds limit{30};
};

// Runs a program (arguments given as UTF-16 items, so that any item can be passed) with pipes for
// its three streams; a run that hangs is ended after the limit. This runner is the test's own,
// independent of the code under test.
inline ProcessRun run_process(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                              const RunOptions& options = {}) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE raw[6];
  for (int index = 0; index < 6; index += 2) {
    if (!::CreatePipe(&raw[index], &raw[index + 1], &inheritable, 1 << 20)) throw std::runtime_error("pipe");
  }
  UniqueHandle input_read(raw[0]), input_write(raw[1]), output_read(raw[2]), output_write(raw[3]),
      error_read(raw[4]), error_write(raw[5]);
  ::SetHandleInformation(input_write.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(error_read.get(), HANDLE_FLAG_INHERIT, 0);
  std::wstring line = platform::windows::build_command_line(program.native(), arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read.get();
  startup.hStdOutput = output_write.get();
  startup.hStdError = error_write.get();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started)) {
    throw std::runtime_error("the program could not be started");
  }
  UniqueHandle process(started.hProcess), thread(started.hThread);
  input_read.reset();
  output_write.reset();
  error_write.reset();
  if (options.close_output) output_read.reset();

  ProcessRun run;
  std::thread writer([&] {
    std::string_view left = options.input;
    while (!left.empty()) {
      DWORD written = 0;
      if (!::WriteFile(input_write.get(), left.data(), static_cast<DWORD>(left.size()), &written, nullptr)) break;
      left.remove_prefix(written);
    }
    input_write.reset();
  });
  const auto drain = [](HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD count = 0;
    while (pipe != nullptr && ::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      into.append(buffer, count);
    }
  };
  std::thread output_reader([&] { drain(output_read.get(), run.output); });
  std::thread error_reader([&] { drain(error_read.get(), run.error); });
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(options.limit.count() * 1000)) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 0xDEAD);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  writer.join();
  output_reader.join();
  error_reader.join();
  ::GetExitCodeProcess(process.get(), &run.exit_code);
  return run;
}

}  // namespace tavren::testing
