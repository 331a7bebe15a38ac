#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::testing {

// The built fake Core program, and the real-shaped Core reply documents it answers with.
std::filesystem::path fake_core_executable();
std::filesystem::path core_replies_dir();
std::string core_reply_text(std::string_view document_name);
nlohmann::ordered_json core_reply_json(std::string_view document_name);

// The exit code of the fake Core when its scenario is broken (the message is on standard error).
inline constexpr int fake_core_scenario_error_exit = 97;

// A session address of the form the Core hands out, "http://127.0.0.1:<port>/?desktop_embed=1#tavren-token=<token>".
std::string dashboard_session_url(std::uint16_t port, std::string_view token);

// Whether a process (for example a logged pid or grandchild pid) still runs. A zombie counts as
// ended: where nothing reaps orphans, an ended grandchild stays a zombie.
bool process_is_running(pid_t pid);

enum class FakeCoreCommand { bootstrap, status, version, daemon_stop, install, approval_status, doctor, unknown };
std::string_view fake_core_command_name(FakeCoreCommand command);

// What one call of one command does. The default is the command's own healthy answer.
class FakeCoreReply {
 public:
  FakeCoreReply() = default;
  static FakeCoreReply document(std::string name);       // a file of core_replies_dir()
  static FakeCoreReply text(std::string standard_output);  // exactly these bytes on standard output
  static FakeCoreReply json(const nlohmann::ordered_json& value);
  static FakeCoreReply file(const std::filesystem::path& standard_output_file);

  FakeCoreReply& patch(nlohmann::ordered_json merge_patch);  // laid over the document
  FakeCoreReply& error_text(std::string standard_error);
  FakeCoreReply& exit_code(int code);
  FakeCoreReply& delay(std::chrono::milliseconds before_output);
  FakeCoreReply& linger(std::chrono::milliseconds after_output);
  FakeCoreReply& hold_pipes(std::chrono::milliseconds by_grandchild);
  FakeCoreReply& stdout_flood(std::uint64_t bytes);
  FakeCoreReply& stderr_flood(std::uint64_t bytes);
  FakeCoreReply& home_file(std::string name, std::string content);           // written by this call
  FakeCoreReply& home_file_json(std::string name, const nlohmann::ordered_json& content);
  FakeCoreReply& remove_home_file(std::string name);                        // removed by this call

  const nlohmann::ordered_json& to_json() const { return step_; }

 private:
  nlohmann::ordered_json step_ = nlohmann::ordered_json::object();
};

struct FakeCoreDescriptor {
  int fd = -1;
  std::string target;
};

// One line of the invocation log.
struct FakeCoreInvocation {
  std::uint64_t sequence = 0;  // over all commands, from 1
  std::uint64_t call = 0;      // of this command, from 1
  std::string command;         // "bootstrap", "daemon_stop", ...
  std::vector<std::string> argv;  // the arguments after the program name
  std::string program;
  std::string executable;
  std::string cwd;
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::string time;
  std::int64_t time_ms = 0;
  std::optional<std::string> desktop_env;  // ORVEL_TAVREN_DESKTOP
  bool attestation_secret = false;         // ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET was present
  std::vector<std::string> tavren_env;     // every ORVEL_TAVREN_* variable name it got
  std::string stdin_target;
  std::vector<FakeCoreDescriptor> inherited_fds;  // open descriptors beyond 0-2
  std::optional<pid_t> grandchild_pid;
  nlohmann::json line;
};

// A scenario for the fake Core in a folder of the test's own (normally a TempDir): the scenario
// file, the invocation log, the call counters and a Core home. Every change rewrites the scenario
// file at once (atomically), so a running Desktop sees it at its next Core call.
class FakeCore {
 public:
  explicit FakeCore(std::filesystem::path directory);

  FakeCore& core_version(std::string version);
  FakeCore& legacy_core(std::string version = "2.4.1");  // a Core without the desktop command
  FakeCore& dashboard(std::uint16_t port, std::optional<std::string> token = std::nullopt);
  FakeCore& dashboard_url_template(std::string url_template);  // {port} and {token} are filled in
  FakeCore& observed_at(std::string mode_or_time);  // "now" (default), "document", or a fixed text
  FakeCore& reply(FakeCoreCommand command, const FakeCoreReply& reply);
  FakeCore& sequence(FakeCoreCommand command, const std::vector<FakeCoreReply>& replies);
  FakeCore& clear(FakeCoreCommand command);

  // Writes a file of the Core home now, as the Core would have left it.
  void write_home_file(std::string_view name, std::string_view content) const;
  void write_home_file_json(std::string_view name, const nlohmann::ordered_json& content) const;

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& scenario_path() const { return scenario_path_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  const std::filesystem::path& core_home() const { return core_home_; }
  const nlohmann::ordered_json& scenario() const { return scenario_; }

  // TAVREN_FAKE_CORE_SCENARIO and ORVEL_TAVREN_HOME; with `as_override` also ORVEL_TAVREN_DESKTOP_CORE.
  std::vector<std::pair<std::string, std::string>> environment(bool as_override = true) const;

  std::vector<FakeCoreInvocation> invocations() const;
  std::vector<FakeCoreInvocation> invocations(FakeCoreCommand command) const;

 private:
  void save() const;

  std::filesystem::path directory_;
  std::filesystem::path scenario_path_;
  std::filesystem::path log_path_;
  std::filesystem::path core_home_;
  nlohmann::ordered_json scenario_;
};

// Sets the fake Core's environment in this process for the life of the object and puts the old
// values back afterwards. Meant for tests that run Desktop code in their own process.
class ScopedFakeCoreEnvironment {
 public:
  explicit ScopedFakeCoreEnvironment(const FakeCore& fake_core, bool as_override = true);
  ScopedFakeCoreEnvironment(const ScopedFakeCoreEnvironment&) = delete;
  ScopedFakeCoreEnvironment& operator=(const ScopedFakeCoreEnvironment&) = delete;
  ~ScopedFakeCoreEnvironment();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavren::testing
