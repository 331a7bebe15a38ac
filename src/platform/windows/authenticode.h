#pragma once

// The code-signing check of Windows: the file's Authenticode signature, read by PowerShell's
// Get-AuthenticodeSignature, must be valid and its signer must name the expected publisher.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace tavren::platform::windows {

// The variable through which PowerShell learns the file to examine (never the command line).
inline constexpr std::string_view authenticode_path_variable = "ORVEL_TAVREN_AUTHENTICODE_PATH";

struct AuthenticodeCheck {
  // Windows PowerShell, by its full path in the system folder.
  std::filesystem::path powershell;
  // PowerShell may hang (an offline revocation check, a scanner, a policy): past this the check
  // answers no and PowerShell is ended.
  std::chrono::milliseconds deadline{30000};
};

// PowerShell of this system with the default deadline.
AuthenticodeCheck system_authenticode_check();

// Whether PowerShell's answer (its exit code and standard output) says "valid, signed by the
// publisher": exit code 0, valid UTF-8, the first line trimmed exactly "Valid", and the remaining
// lines, joined by line feeds, contain the trimmed publisher name (exact case).
bool authenticode_answer_names_publisher(int exit_code, std::string_view output, std::string_view publisher);

// Runs the check on the file; no when PowerShell cannot be started, does not end by the deadline,
// or does not answer "valid, signed by the publisher". An empty publisher starts nothing.
bool check_authenticode_publisher(const std::filesystem::path& file, std::string_view publisher,
                                  const AuthenticodeCheck& check = system_authenticode_check());

}  // namespace tavren::platform::windows
