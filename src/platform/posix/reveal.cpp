#include "platform/reveal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

namespace tavren::platform {
namespace {

constexpr std::string_view file_manager_service = "org.freedesktop.FileManager1";
constexpr std::string_view file_manager_object = "/org/freedesktop/FileManager1";
constexpr std::string_view show_items_method = "org.freedesktop.FileManager1.ShowItems";
constexpr std::string_view dbus_send_program = "dbus-send";
constexpr std::string_view gdbus_program = "gdbus";
constexpr std::string_view opener_program = "xdg-open";

// An executable regular file of that name in an absolute entry of PATH. Empty and relative entries
// (which would mean the current directory) are skipped.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return std::nullopt;
  std::string_view entries(search_path);
  while (!entries.empty()) {
    auto colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / name;
    struct stat facts {};
    if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// "file://" and the absolute path with every byte outside the unreserved set and "/" written as
// %XX, so the URI holds no comma, quote or space that a tool's argument syntax could split on.
std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char byte : absolute.native()) {
    bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (keep) {
      uri.push_back(static_cast<char>(byte));
    } else {
      uri.push_back('%');
      uri.push_back(hex_digits[byte >> 4]);
      uri.push_back(hex_digits[byte & 0x0F]);
    }
  }
  return uri;
}

enum class AtDeadline { stop_it, leave_it_running };

struct RunEnd {
  enum class Kind { exited, deadline_passed, not_started, lost } kind;
  int value = 0;  // exit code (128 plus the signal number for a signal) or the system's error number
};

// Waits for a child that was left running on a thread of its own, so that it is neither stopped
// nor left a zombie when it ends. Without a thread it is ended now: nothing else would reap it.
void leave_running(ChildProcess child) {
  try {
    std::thread([child = std::move(child)]() mutable {
      while (true) {
        auto exited = child.wait_for_exit(std::chrono::hours(1));
        if (!exited || *exited) return;  // dropping the child reaps it
      }
    }).detach();
  } catch (const std::system_error&) {
    // The closure that held the child is gone, and with it the child.
  }
}

// Runs the program by argument vector with the null device as its three standard streams, no
// other inherited descriptor, its own process group and the environment without the
// request-signing secret.
RunEnd run_with_deadline(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline, AtDeadline at_deadline) {
  auto child = spawn_process(SpawnRequest{
      .program = program,
      .arguments = arguments,
      .environment = child_environment(),
      .capture_output = false,
  });
  if (!child) return {RunEnd::Kind::not_started, child.error().error.value()};
  const auto give_up_at = std::chrono::steady_clock::now() + deadline;
  for (auto left = std::chrono::nanoseconds(deadline); left > std::chrono::nanoseconds::zero();
       left = give_up_at - std::chrono::steady_clock::now()) {
    auto exited = child->wait_for_exit(left);
    if (!exited) return {RunEnd::Kind::lost, exited.error().value()};  // dropping the child ends it
    if (*exited) return {RunEnd::Kind::exited, **exited};
  }
  if (at_deadline == AtDeadline::leave_it_running) {
    leave_running(std::move(*child));
  } else {
    child->terminate_group();
  }
  return {RunEnd::Kind::deadline_passed, 0};
}

std::string describe(std::string_view program, const RunEnd& end, std::chrono::milliseconds deadline,
                     AtDeadline at_deadline) {
  std::string text(program);
  switch (end.kind) {
    case RunEnd::Kind::exited:
      return text + " exited with status " + std::to_string(end.value);
    case RunEnd::Kind::deadline_passed:
      return text + " gave no answer within " + std::to_string(deadline.count()) + " ms" +
             (at_deadline == AtDeadline::stop_it ? " and was stopped" : " and was left running");
    case RunEnd::Kind::not_started:
      return text + " could not be started (" + std::strerror(end.value) + ")";
    case RunEnd::Kind::lost:
      return text + " could not be waited for (" + std::strerror(end.value) + ")";
  }
  return text;
}

std::vector<std::string> dbus_send_arguments(const std::string& uri, std::chrono::milliseconds deadline) {
  return {"--session",
          "--print-reply",
          "--reply-timeout=" + std::to_string(deadline.count()),
          "--type=method_call",
          "--dest=" + std::string(file_manager_service),
          std::string(file_manager_object),
          std::string(show_items_method),
          "array:string:" + uri,
          "string:"};
}

std::vector<std::string> gdbus_arguments(const std::string& uri, std::chrono::milliseconds deadline) {
  // gdbus takes whole seconds; the URI holds no quote, so it stands in a GVariant text as it is.
  auto seconds = std::max<std::chrono::milliseconds::rep>(1, (deadline.count() + 999) / 1000);
  return {"call",
          "--session",
          "--timeout",
          std::to_string(seconds),
          "--dest",
          std::string(file_manager_service),
          "--object-path",
          std::string(file_manager_object),
          "--method",
          std::string(show_items_method),
          "['" + uri + "']",
          "''"};
}

}  // namespace

std::expected<void, RevealError> reveal_in_file_manager(const std::filesystem::path& file,
                                                        const RevealDeadlines& deadlines) {
  if (file.native().find('\0') != std::string::npos) {
    return std::unexpected(RevealError{RevealErrorKind::invalid_path, "the path holds a NUL character"});
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(file, error).lexically_normal();
  if (error || !std::filesystem::exists(absolute, error)) {
    return std::unexpected(RevealError{RevealErrorKind::unresolved_location, "no file exists at the path"});
  }

  bool tried = false;
  std::string failures;
  auto note_failure = [&failures](std::string text) {
    if (!failures.empty()) failures += "; ";
    failures += text;
  };

  const std::string uri = file_uri(absolute);
  std::optional<std::filesystem::path> dbus_tool = find_program(dbus_send_program);
  std::string_view dbus_tool_name = dbus_send_program;
  std::vector<std::string> dbus_call;
  if (dbus_tool) {
    dbus_call = dbus_send_arguments(uri, deadlines.file_manager);
  } else if ((dbus_tool = find_program(gdbus_program))) {
    dbus_tool_name = gdbus_program;
    dbus_call = gdbus_arguments(uri, deadlines.file_manager);
  }
  if (dbus_tool) {
    tried = true;
    RunEnd end = run_with_deadline(*dbus_tool, dbus_call, deadlines.file_manager, AtDeadline::stop_it);
    if (end.kind == RunEnd::Kind::exited && end.value == 0) return {};
    note_failure(describe(dbus_tool_name, end, deadlines.file_manager, AtDeadline::stop_it));
  }

  if (auto opener = find_program(opener_program)) {
    tried = true;
    RunEnd end =
        run_with_deadline(*opener, {absolute.parent_path().native()}, deadlines.opener, AtDeadline::leave_it_running);
    // Only its success confirms that the folder opened; one still running has confirmed nothing.
    if (end.kind == RunEnd::Kind::exited && end.value == 0) return {};
    note_failure(describe(opener_program, end, deadlines.opener, AtDeadline::leave_it_running));
  }

  if (!tried) {
    return std::unexpected(
        RevealError{RevealErrorKind::service_unavailable, "none of dbus-send, gdbus and xdg-open was found on PATH"});
  }
  return std::unexpected(RevealError{RevealErrorKind::rejected, failures});
}

}  // namespace tavren::platform
