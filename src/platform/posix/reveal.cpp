#include "platform/reveal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tavren::platform {
namespace {

constexpr std::string_view file_manager_service = "org.freedesktop.FileManager1";
constexpr std::string_view file_manager_object = "/org/freedesktop/FileManager1";
constexpr std::string_view show_items_method = "org.freedesktop.FileManager1.ShowItems";
constexpr std::string_view dbus_send_program = "dbus-send";
constexpr std::string_view gdbus_program = "gdbus";
constexpr std::string_view opener_program = "xdg-open";
constexpr std::string_view null_device = "/dev/null";
// Never handed to a child (the request-signing secret).
constexpr std::string_view withheld_variable = "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";
constexpr auto wait_poll_interval = std::chrono::milliseconds(5);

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
  enum class Kind { exited, signalled, deadline_passed, not_started } kind;
  int value = 0;  // exit status, signal number or errno
};

// Minimal argument-vector runner with a deadline: the child gets the null device as its three
// standard streams, no other descriptor, the default signal dispositions, its own process group
// and the environment without the withheld variable.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, null_device.data(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, null_device.data(), O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, null_device.data(), O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::vector<char*> child_environment() {
  std::vector<char*> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (variable.size() > withheld_variable.size() && variable.starts_with(withheld_variable) &&
        variable[withheld_variable.size()] == '=') {
      continue;
    }
    variables.push_back(*entry);
  }
  variables.push_back(nullptr);
  return variables;
}

// Reaps a child that was left running, so it does not stay a zombie once it ends.
void reap_later(pid_t child) {
  try {
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the finished child stays a zombie until this process ends.
  }
}

RunEnd run_with_deadline(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline, AtDeadline at_deadline) {
  std::vector<char*> argv;
  std::string program_text = program.native();
  argv.push_back(program_text.data());
  std::vector<std::string> argument_copies = arguments;
  for (auto& argument : argument_copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> environment = child_environment();

  SpawnSetup setup;
  pid_t child = -1;
  int spawned =
      ::posix_spawn(&child, program_text.c_str(), setup.actions(), setup.attributes(), argv.data(), environment.data());
  if (spawned != 0) return {RunEnd::Kind::not_started, spawned};

  auto give_up_at = std::chrono::steady_clock::now() + deadline;
  while (true) {
    int status = 0;
    pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status)) return {RunEnd::Kind::exited, WEXITSTATUS(status)};
      return {RunEnd::Kind::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    if (ended < 0 && errno != EINTR) return {RunEnd::Kind::not_started, errno};
    if (std::chrono::steady_clock::now() >= give_up_at) break;
    std::this_thread::sleep_for(wait_poll_interval);
  }
  if (at_deadline == AtDeadline::leave_it_running) {
    reap_later(child);
  } else {
    ::kill(-child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return {RunEnd::Kind::deadline_passed, 0};
}

std::string describe(std::string_view program, const RunEnd& end, std::chrono::milliseconds deadline) {
  std::string text(program);
  switch (end.kind) {
    case RunEnd::Kind::exited:
      return text + " exited with status " + std::to_string(end.value);
    case RunEnd::Kind::signalled:
      return text + " ended by signal " + std::to_string(end.value);
    case RunEnd::Kind::deadline_passed:
      return text + " was stopped after " + std::to_string(deadline.count()) + " ms";
    case RunEnd::Kind::not_started:
      return text + " could not be started (" + std::strerror(end.value) + ")";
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
    note_failure(describe(dbus_tool_name, end, deadlines.file_manager));
  }

  if (auto opener = find_program(opener_program)) {
    tried = true;
    RunEnd end =
        run_with_deadline(*opener, {absolute.parent_path().native()}, deadlines.opener, AtDeadline::leave_it_running);
    if ((end.kind == RunEnd::Kind::exited && end.value == 0) || end.kind == RunEnd::Kind::deadline_passed) return {};
    note_failure(describe(opener_program, end, deadlines.opener));
  }

  if (!tried) {
    return std::unexpected(
        RevealError{RevealErrorKind::service_unavailable, "none of dbus-send, gdbus and xdg-open was found on PATH"});
  }
  return std::unexpected(RevealError{RevealErrorKind::rejected, failures});
}

}  // namespace tavren::platform
