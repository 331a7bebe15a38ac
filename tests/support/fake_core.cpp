/*
 * Writes the scenario that tells the fake Core how to answer, and reads back the log of its calls.
 * A FakeCoreReply gathers the JSON for one call, and FakeCore files it under the command's name in
 * scenario_, the full scenario in memory, which save() writes out after each change.
 * ScopedFakeCoreEnvironment then points this process at the scenario and the Core home through
 * environment variables. invocations() parses the log anew each time, so a test sees the calls
 * logged up to that moment. File and parse errors are thrown.
 */
#include "support/fake_core.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavren::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view scenario_schema = "tavren-fake-core-scenario.v1";
constexpr std::string_view scenario_file_name = "fake-core-scenario.json";
constexpr std::string_view log_file_name = "fake-core-invocations.jsonl";
constexpr std::string_view core_home_name = "core-home";
// Indexed by the numeric value of FakeCoreCommand, so the order must match the enum: daemon_stop
// is 3 and gives "daemon_stop". The names are also the keys under "commands" in the scenario and
// are compared with the log's "command" field.
constexpr std::array<std::string_view, 8> command_names{
    "bootstrap", "status", "version", "daemon_stop", "install", "approval_status", "doctor", "unknown",
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Beside the target, then renamed over it, so a reader sees the old or the new file whole.
void write_text_atomically(const std::filesystem::path& path, std::string_view content) {
  // In the same folder as the target, so the rename stays within one file system, where it
  // replaces the target in one step. For process 42 the scenario goes through
  // ".fake-core-scenario.json.42.tmp".
  const auto temporary = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + ".tmp");
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The flush brings out write errors while the old target is still untouched. A failed open
    // shows here as well, since the stream stays in its failed state. The block then closes the
    // file before it is renamed.
    if (!stream.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace

// This path and the next are compiled in from macros that the build must define.
std::filesystem::path fake_core_executable() { return TAVREN_FAKE_CORE_PATH; }
std::filesystem::path core_replies_dir() { return TAVREN_CORE_REPLIES_DIR; }
std::string core_reply_text(std::string_view document_name) { return read_text(core_replies_dir() / document_name); }
nlohmann::ordered_json core_reply_json(std::string_view document_name) {
  return Json::parse(core_reply_text(document_name));
}

// The token is appended as it is, without escaping, and sits after the "#", in the part of an
// address that a browser does not send to the server.
std::string dashboard_session_url(std::uint16_t port, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?desktop_embed=1#tavren-token=" + std::string(token);
}

// Reads the state letter from /proc, so it works for processes that are not children of this one.
// A missing entry means that the process is gone.
bool process_is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // Searched from the end because the name may itself contain a parenthesis: in "42 (a) b) S 1"
  // the last one is followed by a space and then the state "S", two places on.
  const auto name_end = text.rfind(')');  // the state follows the parenthesised program name
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  const char state = text[name_end + 2];
  return state != 'Z' && state != 'X';
}

std::string_view fake_core_command_name(FakeCoreCommand command) {
  return command_names[static_cast<std::size_t>(command)];
}

FakeCoreReply FakeCoreReply::document(std::string name) {
  FakeCoreReply reply;
  reply.step_["document"] = std::move(name);
  return reply;
}

FakeCoreReply FakeCoreReply::text(std::string standard_output) {
  FakeCoreReply reply;
  reply.step_["stdout"] = std::move(standard_output);
  return reply;
}

// Goes through text(), so the output is fixed here as indented JSON with a final newline.
FakeCoreReply FakeCoreReply::json(const nlohmann::ordered_json& value) {
  return text(value.dump(2) + "\n");
}

FakeCoreReply FakeCoreReply::file(const std::filesystem::path& standard_output_file) {
  FakeCoreReply reply;
  // Made absolute now, against the test's working directory, so the path still holds if the fake
  // Core runs in another one.
  reply.step_["stdout_file"] = std::filesystem::absolute(standard_output_file).string();
  return reply;
}

// Replaces an earlier patch as a whole; two calls are not merged. The other setters below likewise
// keep the last value, except those for home files, which do so for each name.
FakeCoreReply& FakeCoreReply::patch(nlohmann::ordered_json merge_patch) {
  step_["patch"] = std::move(merge_patch);
  return *this;
}
FakeCoreReply& FakeCoreReply::error_text(std::string standard_error) {
  step_["stderr"] = std::move(standard_error);
  return *this;
}
FakeCoreReply& FakeCoreReply::exit_code(int code) {
  step_["exit"] = code;
  return *this;
}
FakeCoreReply& FakeCoreReply::delay(std::chrono::milliseconds before_output) {
  step_["delay_ms"] = before_output.count();
  return *this;
}
FakeCoreReply& FakeCoreReply::linger(std::chrono::milliseconds after_output) {
  step_["linger_ms"] = after_output.count();
  return *this;
}
FakeCoreReply& FakeCoreReply::hold_pipes(std::chrono::milliseconds by_grandchild) {
  step_["hold_pipes_ms"] = by_grandchild.count();
  return *this;
}
FakeCoreReply& FakeCoreReply::stdout_flood(std::uint64_t bytes) {
  step_["stdout_flood"] = bytes;
  return *this;
}
FakeCoreReply& FakeCoreReply::stderr_flood(std::uint64_t bytes) {
  step_["stderr_flood"] = bytes;
  return *this;
}
// The three home file setters share one object keyed by file name, and the kind of value tells
// them apart: a string is the content, null means removal, other JSON is a document. The last call
// for a name wins.
FakeCoreReply& FakeCoreReply::home_file(std::string name, std::string content) {
  step_["home_files"][std::move(name)] = std::move(content);
  return *this;
}
FakeCoreReply& FakeCoreReply::home_file_json(std::string name, const nlohmann::ordered_json& content) {
  // A JSON string or null given here is stored exactly as home_file() or remove_home_file() would
  // store it.
  step_["home_files"][std::move(name)] = content;
  return *this;
}
FakeCoreReply& FakeCoreReply::remove_home_file(std::string name) {
  step_["home_files"][std::move(name)] = nullptr;
  return *this;
}

// The paths are built from directory_, which works because it is declared, and so initialised,
// before them. The scenario names the log by file name alone, without its folder.
FakeCore::FakeCore(std::filesystem::path directory)
    : directory_(std::move(directory)),
      scenario_path_(directory_ / scenario_file_name),
      log_path_(directory_ / log_file_name),
      core_home_(directory_ / core_home_name),
      scenario_({{"schema", scenario_schema}, {"log", log_file_name}}) {
  // Also creates directory_ as the parent, which save() needs for its temporary file.
  std::filesystem::create_directories(core_home_);
  save();
}

FakeCore& FakeCore::core_version(std::string version) {
  scenario_["core_version"] = std::move(version);
  save();
  return *this;
}

FakeCore& FakeCore::legacy_core(std::string version) {
  scenario_["core_version"] = std::move(version);
  // This flag stays in the scenario: a later core_version() changes the version only.
  scenario_["desktop_command"] = false;
  save();
  return *this;
}

// A call without a token removes one set earlier, so the arguments describe port and token
// completely. An address template set by dashboard_url_template() is kept.
FakeCore& FakeCore::dashboard(std::uint16_t port, std::optional<std::string> token) {
  scenario_["dashboard"]["port"] = port;
  if (token) {
    scenario_["dashboard"]["token"] = *token;
  } else {
    scenario_["dashboard"].erase("token");
  }
  save();
  return *this;
}

FakeCore& FakeCore::dashboard_url_template(std::string url_template) {
  scenario_["dashboard"]["url"] = std::move(url_template);
  save();
  return *this;
}

FakeCore& FakeCore::observed_at(std::string mode_or_time) {
  scenario_["observed_at"] = std::move(mode_or_time);
  save();
  return *this;
}

// Copies the reply's JSON and replaces the command's whole entry, including an earlier sequence.
// Changing the reply object afterwards has no effect until it is passed in again.
FakeCore& FakeCore::reply(FakeCoreCommand command, const FakeCoreReply& reply) {
  scenario_["commands"][std::string(fake_core_command_name(command))] = reply.to_json();
  save();
  return *this;
}

FakeCore& FakeCore::sequence(FakeCoreCommand command, const std::vector<FakeCoreReply>& replies) {
  Json steps = Json::array();
  for (const auto& reply : replies) steps.push_back(reply.to_json());
  scenario_["commands"][std::string(fake_core_command_name(command))] = {{"sequence", steps}};
  save();
  return *this;
}

FakeCore& FakeCore::clear(FakeCoreCommand command) {
  // Until a reply is set there is no "commands" object. Indexing would then create a null, and
  // erasing a key from null throws.
  if (scenario_.contains("commands")) scenario_["commands"].erase(std::string(fake_core_command_name(command)));
  save();
  return *this;
}

void FakeCore::write_home_file(std::string_view name, std::string_view content) const {
  write_text_atomically(core_home_ / name, content);
}

void FakeCore::write_home_file_json(std::string_view name, const nlohmann::ordered_json& content) const {
  write_home_file(name, content.dump(2) + "\n");
}

std::vector<std::pair<std::string, std::string>> FakeCore::environment(bool as_override) const {
  std::vector<std::pair<std::string, std::string>> variables{
      {"TAVREN_FAKE_CORE_SCENARIO", scenario_path_.string()},
      {"ORVEL_TAVREN_HOME", core_home_.string()},
  };
  if (as_override) variables.emplace_back("ORVEL_TAVREN_DESKTOP_CORE", fake_core_executable().string());
  return variables;
}

std::vector<FakeCoreInvocation> FakeCore::invocations() const {
  std::vector<FakeCoreInvocation> result;
  // Before the first call there is no log; the stream then fails to open and the result is empty.
  std::ifstream stream(log_path_);
  std::string text;
  while (std::getline(stream, text)) {
    if (text.empty()) continue;
    const auto line = nlohmann::json::parse(text);
    // at() throws when a field is absent, so a log of another shape fails the test instead of
    // giving default values. desktop_env and grandchild_pid must be present too, but stay empty
    // when they hold another type, such as null. The parsed line is kept whole for checks on
    // further fields.
    FakeCoreInvocation invocation;
    invocation.sequence = line.at("sequence").get<std::uint64_t>();
    invocation.call = line.at("call").get<std::uint64_t>();
    invocation.command = line.at("command").get<std::string>();
    invocation.argv = line.at("argv").get<std::vector<std::string>>();
    invocation.program = line.at("program").get<std::string>();
    invocation.executable = line.at("executable").get<std::string>();
    invocation.cwd = line.at("cwd").get<std::string>();
    invocation.pid = line.at("pid").get<pid_t>();
    invocation.ppid = line.at("ppid").get<pid_t>();
    invocation.pgid = line.at("pgid").get<pid_t>();
    invocation.time = line.at("time").get<std::string>();
    invocation.time_ms = line.at("time_ms").get<std::int64_t>();
    if (line.at("desktop_env").is_string()) invocation.desktop_env = line.at("desktop_env").get<std::string>();
    invocation.attestation_secret = line.at("attestation_secret").get<bool>();
    invocation.tavren_env = line.at("tavren_env").get<std::vector<std::string>>();
    invocation.stdin_target = line.at("stdin").get<std::string>();
    for (const auto& descriptor : line.at("inherited_fds")) {
      invocation.inherited_fds.push_back({descriptor.at("fd").get<int>(), descriptor.at("target").get<std::string>()});
    }
    if (line.at("grandchild_pid").is_number()) invocation.grandchild_pid = line.at("grandchild_pid").get<pid_t>();
    invocation.line = line;
    result.push_back(std::move(invocation));
  }
  return result;
}

// Keeps the log's order and the original sequence numbers, so calls of different commands can
// still be compared in time.
std::vector<FakeCoreInvocation> FakeCore::invocations(FakeCoreCommand command) const {
  auto all = invocations();
  std::erase_if(all, [&](const FakeCoreInvocation& invocation) {
    return invocation.command != fake_core_command_name(command);
  });
  return all;
}

void FakeCore::save() const { write_text_atomically(scenario_path_, scenario_.dump(2) + "\n"); }

ScopedFakeCoreEnvironment::ScopedFakeCoreEnvironment(const FakeCore& fake_core, bool as_override) {
  for (const auto& [name, value] : fake_core.environment(as_override)) {
    const char* old = std::getenv(name.c_str());
    // Copied before setenv(), which may invalidate the pointer from getenv(). An unset variable is
    // recorded apart from an empty one, so each gets its own state back.
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedFakeCoreEnvironment::~ScopedFakeCoreEnvironment() {
  // Undone in reverse order, so if a name had been saved twice, the oldest value would be put back
  // last. The FakeCore itself is not needed here and may already be gone.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace tavren::testing
