/*
 * Turns diagnostic events into one-line JSON records and appends them to a size-limited local log.
 * A recorded event first updates the remembered support code, then has its free texts scrubbed,
 * and only then takes the log lock, under which it gets its timestamp and sequence number, the log
 * is rotated if full and the line is written. The support code has a lock of its own, released
 * before the log lock is taken. Each failure on this path ends in a dropped event, not an error
 * for the caller. Scrubbing works on valid UTF-8 throughout, so raw input is decoded before the
 * helpers see it.
 */
#include "core/diagnostics.h"

#if defined(_WIN32)
#include <process.h>

#include "platform/windows/log_file.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/app_data_dir.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "platform/platform_facts.h"
#include "platform/reveal.h"

namespace tavren {
namespace {

#ifndef TAVREN_SESSION_TOKEN_PREFIX
// A macro rather than a constant, because the marker table below joins it with "." as adjacent
// string literals. A build may define another prefix, but the assertion below holds it to four
// characters.
#define TAVREN_SESSION_TOKEN_PREFIX "tvds"
#endif

constexpr std::string_view diagnostic_schema = "orvel-tavren-desktop-diagnostic.v2";
constexpr std::string_view logs_folder_name = "logs";
constexpr std::string_view log_file_name = "desktop-startup.jsonl";
constexpr std::string_view rotated_log_extension = ".jsonl.1";
// Compared with the size before a line is added, so a log just under the limit still takes one
// more whole line and may end slightly above it.
constexpr std::uintmax_t rotation_size_bytes = 2097152;
// This limit and the two below count Unicode scalar values after scrubbing, not bytes, so a text
// of non-ASCII characters can take up to four times as many bytes in UTF-8.
constexpr std::size_t runtime_selection_limit = 2000;
constexpr std::size_t stderr_preview_limit = 800;
constexpr std::size_t detail_limit = 2000;
// The log is per-user state, like the Windows roaming application-data folder.
constexpr mode_t log_file_mode = 0600;

constexpr std::array<std::string_view, 3> support_code_outcomes = {"failed", "recovery", "rejected"};

// Both names are tried on every platform; one that is not set is skipped.
constexpr std::array<const char*, 2> profile_variables = {"HOME", "USERPROFILE"};
constexpr std::string_view profile_replacement = "~";
constexpr std::string_view redacted_session_text = "[redacted-session]";
constexpr std::string_view session_token_prefix = TAVREN_SESSION_TOKEN_PREFIX;
static_assert(session_token_prefix.size() == 4, "the session-token prefix has four characters");
// Applied in this order. The form with "#" must come before the one without it, or
// "#tavren-token=abc" would become "#[redacted-session]" with the "#" left over.
constexpr std::array<std::string_view, 3> session_token_markers = {
    "#tavren-token=", "tavren-token=", TAVREN_SESSION_TOKEN_PREFIX "."};
// Closing quotes and brackets end a token, so the punctuation around it in quoted or JSON-like
// text survives the redaction.
constexpr std::string_view session_token_terminators = "\"')]}";

#ifdef _WIN32
constexpr std::string_view reveal_invalid_path_text = "The local diagnostic log path is not valid on Windows.";
#else
constexpr std::string_view reveal_invalid_path_text = "The local diagnostic log path is not valid on this system.";
#endif
constexpr std::string_view reveal_service_unavailable_text =
    "The operating system could not initialize the diagnostic log reveal service.";
constexpr std::string_view reveal_unresolved_text =
    "The operating system could not resolve the diagnostic log location.";
constexpr std::string_view reveal_rejected_text = "The operating system rejected the diagnostic log reveal command.";

// --- scrubbing ---------------------------------------------------------------------------------

// The scalar value that starts at `at` of a valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> scalar_at(std::string_view valid_text, std::size_t at) {
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed. Nothing is bounds-checked: `at` must be the first byte of a complete sequence.
  // Example: E2 82 AC has a lead below 0xF0, giving 0x2000 | 0x80 | 0x2C = U+20AC and length 3.
  const auto byte = [&](std::size_t offset) -> char32_t { return static_cast<unsigned char>(valid_text[at + offset]); };
  const char32_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
}

// Goes from left to right and resumes the search behind each match in the source text, so inserted
// text is never searched again, even if `to` contains `from`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  // `from` is not empty, so a match moves `at` past zero; zero here means nothing matched and the
  // text stays as it is.
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// A profile value that is only the root directory ("/") would turn every separator into "~".
bool names_only_the_root(std::string_view value) { return value.find_first_not_of("/\\") == std::string_view::npos; }

// The environment is read anew on each call. With HOME set to "/home/ann", "/home/ann/logs"
// becomes "~/logs". A value that is not valid UTF-8 is skipped, which also keeps the edited text
// valid for the scalar-wise steps that follow.
void replace_profile_paths(std::string& text) {
  for (const char* name : profile_variables) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string_view profile(value);
    if (profile.empty() || !is_valid_utf8(profile) || names_only_the_root(profile)) continue;
    replace_all(text, profile, profile_replacement);
  }
}

// The range check must come before the cast to char: U+0122 would otherwise be cut to 0x22 and
// taken for a double quote.
bool ends_session_token(char32_t value) {
  return is_unicode_white_space(value) ||
         (value < 0x80 && session_token_terminators.find(static_cast<char>(value)) != std::string_view::npos);
}

// Text and marker must be valid UTF-8, so that the end of a match is also the start of a scalar
// value. With the marker "tavren-token=", "(tavren-token=abc) ok" becomes "([redacted-session])
// ok": the terminator is kept. A marker with no token behind it is replaced as well.
std::string redact_in_valid_text(std::string_view text, std::string_view marker) {
  if (marker.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(marker); found != std::string_view::npos; found = text.find(marker, at)) {
    out.append(text.substr(at, found - at));
    out.append(redacted_session_text);
    std::size_t end = found + marker.size();
    // Steps by whole scalar values, so that white space outside ASCII ends a token too and no
    // continuation byte is judged on its own. A token without a terminator runs to the end of the
    // text.
    while (end < text.size()) {
      auto [value, length] = scalar_at(text, end);
      if (ends_session_token(value)) break;
      end += length;
    }
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// The words of the text joined by single spaces, cut to the first `limit` scalar values.
std::string collapse_and_cut(std::string_view valid_text, std::size_t limit) {
  // The joining spaces count toward the limit. With a limit of 4, "ab  cd ef" gives "ab" (2), a
  // space (3) and "c" (4), so "ab c". Cutting by scalar values never splits a UTF-8 sequence.
  std::string out;
  out.reserve(valid_text.size());
  std::size_t kept = 0;
  for (std::string_view word : split_unicode_white_space(valid_text)) {
    if (!out.empty()) {
      if (kept == limit) break;
      out.push_back(' ');
      ++kept;
    }
    for (std::size_t at = 0; at < word.size() && kept < limit; ++kept) {
      std::size_t length = scalar_at(word, at).second;
      out.append(word.substr(at, length));
      at += length;
    }
    if (kept == limit) break;
  }
  return out;
}

// A text with nothing left after scrubbing, such as one of blanks only, becomes absent, so its key
// is left out of the line instead of holding an empty string.
std::optional<std::string> scrub_optional(std::optional<std::string_view> text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::string scrubbed = scrub_diagnostic_text(*text, limit);
  if (scrubbed.empty()) return std::nullopt;
  return scrubbed;
}

// --- process-wide state ------------------------------------------------------------------------

struct ProcessFacts {
  std::string session_id;
  std::int64_t process_id = 0;
  std::string platform;
  std::string architecture;
};

// Built once, on the first recorded event, and then shared read-only; the initialization of a
// local static is thread-safe, so no lock is needed.
const ProcessFacts& process_facts() {
  static const ProcessFacts facts = [] {
    ProcessFacts made;
    made.process_id = static_cast<std::int64_t>(::getpid());
    auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Process id and first-use time in milliseconds, such as "4242-1700000000000"; the time tells
    // apart runs that were given the same process id. A clock set before 1970 counts as 0, which
    // avoids a second minus sign.
    made.session_id =
        std::to_string(made.process_id) + "-" + std::to_string(std::max<std::int64_t>(0, since_epoch.count()));
    made.platform = platform::operating_system_name();
    made.architecture = platform::architecture_name();
    return made;
  }();
  return facts;
}

// The log lock: held over the sequence, the timestamp, the folder, the rotation and the write.
struct LogState {
  std::mutex mutex;
  // Raised before each use, so the first event has number 1. An event dropped after that point
  // leaves a gap in the log's numbers.
  std::uint64_t diagnostic_sequence = 0;
};

LogState& log_state() {
  static LogState state;
  return state;
}

// Never held together with the log lock.
struct SupportCodeState {
  std::mutex mutex;
  std::optional<std::string> code;
};

SupportCodeState& support_code_state() {
  static SupportCodeState state;
  return state;
}

void remember_support_code(std::string_view code) {
  // Copied before the lock is taken: the allocation stays outside it, and if it throws, the
  // earlier code remains in place.
  std::string copy(code);
  std::scoped_lock lock(support_code_state().mutex);
  support_code_state().code = std::move(copy);
}

// --- the log file ------------------------------------------------------------------------------

// RFC 3339, UTC, milliseconds, "Z".
std::string utc_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day between 0 and 24 hours even for instants
  // before 1970.
  auto instant = floor<milliseconds>(now);
  auto day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss time{instant - day};
  // A four-digit year gives 24 characters and the terminating NUL; snprintf never writes past the
  // given size.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// Moves a full log to its rotated copy. False when the event must be dropped.
bool rotate_full_log(const std::filesystem::path& log) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(log, error);
  if (error || size < rotation_size_bytes) return true;  // missing, unreadable size, or not full yet
  std::filesystem::path rotated = log;
  // Replaces the whole ".jsonl", giving "desktop-startup.jsonl.1" beside the log.
  rotated.replace_extension(rotated_log_extension);
  // Only one older log is kept. Removing a file that does not exist is not an error, so the first
  // rotation passes here too.
  std::filesystem::remove(rotated, error);
  if (error) return false;
  std::filesystem::rename(log, rotated, error);
  return !error;
}

#if defined(_WIN32)
void append_line(const std::filesystem::path& log, std::string_view line) {
  platform::windows::append_whole_line(log, line);
}
#else
// Owns one descriptor and closes it on every way out of the scope. Copying is disabled because two
// owners would close the same number twice. A negative value from a failed open is accepted and
// never closed.
class UniqueDescriptor {
 public:
  explicit UniqueDescriptor(int descriptor) : descriptor_(descriptor) {}
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  ~UniqueDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// A write cut short (full disk, file size limit) leaves a fragment that would fuse with the next
// line; cut it off again unless someone else has appended after it meanwhile.
void remove_fragment(int descriptor, std::size_t fragment_size) {
  // After an appending write the file offset stands just behind the bytes written. Example: 30
  // bytes of a line reach a log of 1000, so offset and size are both 1030 and the file is cut back
  // to 1000. A size of 1110 would mean another writer has followed, and nothing is cut.
  off_t end = ::lseek(descriptor, 0, SEEK_CUR);
  struct stat facts {};
  if (end < static_cast<off_t>(fragment_size) || ::fstat(descriptor, &facts) != 0 || facts.st_size != end) return;
  [[maybe_unused]] int ignored = ::ftruncate(descriptor, end - static_cast<off_t>(fragment_size));
}

// One write of the whole line to the end of the log, creating it when missing.
void append_line(const std::filesystem::path& log, std::string_view line) {
  // O_APPEND makes the system place each write at the current end of the file, whatever other
  // processes have added since the open. O_CLOEXEC keeps the descriptor out of programs this
  // process executes. The mode applies only when the file is created.
  UniqueDescriptor file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, log_file_mode));
  if (file.get() < 0) return;
  ssize_t written = 0;
  // Repeats only when a signal interrupted the call before any byte was written, so a retry cannot
  // duplicate text. A short write is not continued, because another process's line could already
  // stand behind the first part.
  do {
    written = ::write(file.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written > 0 && static_cast<std::size_t>(written) < line.size()) {
    remove_fragment(file.get(), static_cast<std::size_t>(written));
  }
}
#endif

// The texts of an event as its line carries them: the free texts scrubbed.
struct ScrubbedTexts {
  std::optional<std::string> runtime_selection;
  std::optional<std::string> stderr_preview;
  std::optional<std::string> detail;
};

std::string event_line(const ProcessFacts& facts, std::string_view app_version, std::string_view timestamp,
                       std::uint64_t sequence, const DiagnosticEvent& event, const ScrubbedTexts& scrubbed) {
  // The ordered variant keeps the keys as inserted; the default JSON object of this library would
  // sort them by name.
  nlohmann::ordered_json line;
  line["schema"] = diagnostic_schema;
  line["timestamp"] = timestamp;
  line["sessionId"] = facts.session_id;
  line["sequence"] = sequence;
  line["appVersion"] = app_version;
  line["platform"] = facts.platform;
  line["architecture"] = facts.architecture;
  line["processId"] = facts.process_id;
  line["event"] = event.event;
  line["outcome"] = event.outcome;
  if (event.code) line["code"] = *event.code;
  if (event.duration_ms) line["durationMs"] = *event.duration_ms;
  if (event.core_version) line["coreVersion"] = *event.core_version;
  if (event.phase) line["phase"] = *event.phase;
  if (event.runtime_kind) line["runtimeKind"] = *event.runtime_kind;
  if (scrubbed.runtime_selection) line["runtimeSelection"] = *scrubbed.runtime_selection;
  if (event.command) line["command"] = *event.command;
  if (event.timeout_ms) line["timeoutMs"] = *event.timeout_ms;
  if (event.remaining_budget_ms) line["remainingBudgetMs"] = *event.remaining_budget_ms;
  if (event.exit_code) line["exitCode"] = *event.exit_code;
  if (event.stdout_bytes) line["stdoutBytes"] = *event.stdout_bytes;
  if (scrubbed.stderr_preview) line["stderrPreview"] = *scrubbed.stderr_preview;
  if (scrubbed.detail) line["detail"] = *scrubbed.detail;
  // Indent -1 gives compact text, and line breaks inside values are escaped, so the event stays on
  // one line. The `replace` handler turns invalid UTF-8 in the unscrubbed texts into U+FFFD, where
  // the default handler would throw and lose the event.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> diagnostic_log_path(const ApplicationHandle& app) {
  auto data_dir = resolve_app_data_dir(app);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return *data_dir / logs_folder_name / log_file_name;
}

std::optional<std::string> last_support_code() {
  std::scoped_lock lock(support_code_state().mutex);
  // The returned copy is made while the lock is still held, so a concurrent update cannot change
  // the string during copying.
  return support_code_state().code;
}

std::string redact_session_tokens(std::string_view text, std::string_view marker) {
  return redact_in_valid_text(decode_utf8_lossy(text), marker);
}

// The cut must come last: made earlier, it could leave the first part of a profile path, which
// would no longer match and would stay readable. The limit therefore applies to the text with its
// replacements in place.
std::string scrub_diagnostic_text(std::string_view text, std::size_t limit) {
  std::string work = decode_utf8_lossy(text);
  auto is_line_break_or_tab = [](char c) { return c == '\r' || c == '\n' || c == '\t'; };
  std::replace_if(work.begin(), work.end(), is_line_break_or_tab, ' ');
  replace_profile_paths(work);
  for (std::string_view marker : session_token_markers) work = redact_in_valid_text(work, marker);
  return collapse_and_cut(work, limit);
}

void record_diagnostic_event(const ApplicationHandle& app, const DiagnosticEvent& event) {
  try {
    // Done before any file work, so the support code is available even when the log cannot be
    // written. An outcome must match one of the listed words exactly.
    if (event.code && std::ranges::find(support_code_outcomes, event.outcome) != support_code_outcomes.end()) {
      remember_support_code(*event.code);
    }
    const ProcessFacts& facts = process_facts();
    const std::string_view app_version = app.configuration().version;
    // Scrubbed before the lock is taken, so that long texts do not hold up other threads that are
    // logging.
    const ScrubbedTexts scrubbed{scrub_optional(event.runtime_selection, runtime_selection_limit),
                                 scrub_optional(event.stderr_preview, stderr_preview_limit),
                                 scrub_optional(event.detail, detail_limit)};

    LogState& state = log_state();
    // Timestamp and sequence are taken under the same lock as the write, so the lines of this
    // process stand in the file in sequence order. It also keeps two of its threads from
    // interleaving the size check, removal and rename of a rotation.
    std::scoped_lock lock(state.mutex);
    const std::string timestamp = utc_timestamp(std::chrono::system_clock::now());
    const std::uint64_t sequence = ++state.diagnostic_sequence;
    auto log = diagnostic_log_path(app);
    if (!log) return;
    std::error_code error;
    // A folder that already exists is not an error, so this can run for every event and restores a
    // folder deleted meanwhile.
    std::filesystem::create_directories(log->parent_path(), error);
    if (error) return;
    if (!rotate_full_log(*log)) return;
    append_line(*log, event_line(facts, app_version, timestamp, sequence, event, scrubbed));
  } catch (...) {
    // Out of memory or a failing library call: this event is dropped, the caller goes on.
  }
}

std::expected<void, std::string> reveal_diagnostic_log(const std::filesystem::path& log_path) {
  auto revealed = platform::reveal_in_file_manager(log_path);
  if (revealed) return {};
  // The rejected case leaves the switch for the final return, which also gives any value outside
  // the listed kinds a text.
  switch (revealed.error().kind) {
    case platform::RevealErrorKind::invalid_path:
      return std::unexpected(std::string(reveal_invalid_path_text));
    case platform::RevealErrorKind::service_unavailable:
      return std::unexpected(std::string(reveal_service_unavailable_text));
    case platform::RevealErrorKind::unresolved_location:
      return std::unexpected(std::string(reveal_unresolved_text));
    case platform::RevealErrorKind::rejected:
      break;
  }
  return std::unexpected(std::string(reveal_rejected_text));
}

}  // namespace tavren
