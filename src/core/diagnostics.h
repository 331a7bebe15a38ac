#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

class ApplicationHandle;

// One event of the diagnostic log, filled by field name; the fields that are not given are left
// out of its line. The members stand in the order of the line's keys, so designated initializers
// follow it (every member has a default, so a caller names only what it has):
//
//   record_diagnostic_event(app, {.event = "core_warmup", .outcome = "failed", .code = code, .detail = text});
//
// The runtime selection, the standard-error preview and the detail are scrubbed like every free
// text; the other texts are written unchanged, so callers put no paths or tokens in them.
struct DiagnosticEvent {
  std::string_view event{};
  std::string_view outcome{};
  std::optional<std::string_view> code{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::string_view> core_version{};
  std::optional<std::string_view> phase{};
  std::optional<std::string_view> runtime_kind{};
  std::optional<std::string_view> runtime_selection{};
  std::optional<std::string_view> command{};
  std::optional<std::uint64_t> timeout_ms{};
  std::optional<std::uint64_t> remaining_budget_ms{};
  std::optional<std::int32_t> exit_code{};
  std::optional<std::uint64_t> stdout_bytes{};
  std::optional<std::string_view> stderr_preview{};
  std::optional<std::string_view> detail{};
};

// Appends the event's line to the diagnostic log "logs/desktop-startup.jsonl" of the application
// data directory, rotating the log first when it has reached 2 MiB. An outcome of "failed",
// "recovery" or "rejected" with a code makes the code the last support code. Never fails toward
// its caller: an event that cannot be written is dropped. Any thread.
void record_diagnostic_event(const ApplicationHandle& app, const DiagnosticEvent& event);

// The log's path, or "The Desktop application data directory is unavailable.". Creates nothing.
std::expected<std::filesystem::path, std::string> diagnostic_log_path(const ApplicationHandle& app);

// The code of the latest "failed", "recovery" or "rejected" event of this process that had one.
std::optional<std::string> last_support_code();

// Makes a free text fit for the log: line breaks and tabs become spaces, the HOME and USERPROFILE
// values become "~", session tokens become "[redacted-session]", white space is collapsed and the
// text is cut to `limit` characters (Unicode scalar values). Invalid UTF-8 becomes U+FFFD.
std::string scrub_diagnostic_text(std::string_view text, std::size_t limit);

// Replaces every occurrence of the marker, with the token that follows it, by "[redacted-session]".
// The token ends before the first white space or one of the characters " ' ) ] }. The text is read
// as UTF-8; invalid sequences become U+FFFD.
std::string redact_session_tokens(std::string_view text, std::string_view marker);

// Shows the log in the system file manager with the file selected (or opens its folder); nothing
// on success, else the user text of the step that failed. Blocks until the system has answered,
// within a few seconds.
std::expected<void, std::string> reveal_diagnostic_log(const std::filesystem::path& log_path);

}  // namespace tavren
