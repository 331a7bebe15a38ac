/*
 * Decides whether a file has a valid Authenticode signature whose certificate subject contains a
 * given publisher name, by asking Windows PowerShell. A blank publisher is turned down before any
 * process starts; otherwise a fixed script runs in a child process, and its exit code and
 * collected output are then judged. Failures on the way, such as a path that cannot be converted
 * or a missed deadline, come out as false, so a caller cannot tell a bad signature from a check
 * that could not run.
 */
#include "platform/publisher_signature.h"

#include <array>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/windows/authenticode.h"
#include "platform/windows/system_programs.h"
#include "platform/windows/wide_text.h"

namespace tavren::platform {
namespace windows {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::wstring_view powershell_program = L"WindowsPowerShell\\v1.0\\powershell.exe";
constexpr std::string_view valid_status = "Valid";
// Stop turns a cmdlet error into a failing exit code instead of a partial answer. The subject is
// written even when there is no certificate, as an empty line after the status.
constexpr std::string_view signature_script =
    "$ErrorActionPreference = 'Stop'; $s = Get-AuthenticodeSignature -LiteralPath $env:ORVEL_TAVREN_AUTHENTICODE_PATH; "
    "$subject = if ($s.SignerCertificate) { [string]$s.SignerCertificate.Subject } else { '' }; "
    "Write-Output ([string]$s.Status); Write-Output $subject";
// A status line and a certificate subject; anything much larger is no answer of this script.
constexpr std::size_t answer_budget_bytes = 65536;
constexpr auto poll_interval = std::chrono::milliseconds(15);

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The lines of the text; a carriage return before a line feed belongs to the line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  // There is at least one line, even for empty text, so callers may use front().
  // "Valid\r\nCN=X\r\n" gives "Valid", "CN=X" and a last empty line.
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

struct Answer {
  int exit_code = -1;
  std::string output;
};

// PowerShell's exit code and standard output, or none when it could not be run to its end by the
// deadline or said too much.
std::optional<Answer> run_powershell(const std::filesystem::path& file, const AuthenticodeCheck& check) {
  const auto file_text = to_utf8(file.native());
  if (!file_text) return std::nullopt;
  // The path travels in the environment, not in the script text, so quotes or dollar signs in it
  // are never parsed as PowerShell. The variable's name must be the one signature_script reads.
  const std::vector<EnvironmentVariable> variables = {{std::string(authenticode_path_variable), *file_text}};
  auto child = spawn_process(SpawnRequest{
      .program = check.powershell,
      .arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(signature_script)},
      .environment = child_environment(variables),
      .capture_output = true,
      .end_with_this_process = true,
  });
  if (!child) return std::nullopt;
  Answer answer;
  std::size_t received = 0;
  std::array<char, 16384> buffer;
  const auto sink = [&](ChildStream stream, std::span<const char> bytes) {
    // Both streams count towards the budget, but only standard output is kept.
    received += bytes.size();
    if (stream == ChildStream::output && received <= answer_budget_bytes) answer.output.append(bytes.data(), bytes.size());
  };
  const auto deadline = Clock::now() + check.deadline;
  while (true) {
    const auto left = deadline - Clock::now();
    // Once the deadline has passed, left is negative and the clamp makes it a read without
    // waiting; before that, a wait is at most poll_interval, so the exit and the deadline are
    // looked at regularly.
    auto streams = child->read_output(buffer, sink, std::clamp<Clock::duration>(left, Clock::duration::zero(), poll_interval));
    auto exited = child->wait_for_exit(std::chrono::nanoseconds::zero());
    if (!streams || !exited || received > answer_budget_bytes) return std::nullopt;  // the child is ended on return
    // Exit alone is not enough: output may still sit in the pipes until both streams are closed.
    if (*exited && !streams->any_open()) {
      answer.exit_code = **exited;
      return answer;
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace

AuthenticodeCheck system_authenticode_check() { return AuthenticodeCheck{system_program_path(powershell_program)}; }

bool authenticode_answer_names_publisher(int exit_code, std::string_view output, std::string_view publisher) {
  const auto name = trim(publisher);
  // An empty name would be found in every subject, so it has to fail here.
  if (name.empty() || exit_code != 0 || !to_wide(output)) return false;
  const auto lines = split_lines(output);
  if (trim(lines.front()) != valid_status) return false;
  std::string subject;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    if (index > 1) subject.push_back('\n');
    subject.append(lines[index]);
  }
  return subject.find(name) != std::string::npos;
}

bool check_authenticode_publisher(const std::filesystem::path& file, std::string_view publisher,
                                  const AuthenticodeCheck& check) {
  if (trim(publisher).empty()) return false;
  const auto answer = run_powershell(file, check);
  return answer && authenticode_answer_names_publisher(answer->exit_code, answer->output, publisher);
}

}  // namespace windows

bool check_publisher_signature(const std::filesystem::path& file, std::string_view expected_publisher) {
  return windows::check_authenticode_publisher(file, expected_publisher);
}

}  // namespace tavren::platform
