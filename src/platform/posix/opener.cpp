/*
 * Starts a program without a shell and judges the hand-off by how it ends within a time limit.
 * `SystemOpener::run` locates the program, builds its arguments and environment, and spawns it
 * with the attributes held by `SpawnSetup`. A detached thread then waits for the child and passes
 * its status back through a future. If that thread cannot be made, `run` polls for the end itself.
 * Both paths leave the verdict on an ended child to `judge`.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/environment.h"

namespace tavren::platform {
namespace {

constexpr std::string_view browser_program = "xdg-open";
constexpr std::string_view default_search_path = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* null_device = "/dev/null";

// `stat` follows links, so a link to an executable file counts. Directories are ruled out
// separately because X_OK on them means they may be searched.
bool is_executable_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's full path: an absolute path as it is, a bare name from the absolute entries of
// the PATH. A relative entry (or an empty one, which means the working directory) is skipped.
std::optional<std::string> locate_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.front() == '/') {
    std::string path(program);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  // A relative path such as "bin/tool" would depend on the working directory, so it is refused.
  if (program.find('/') != std::string_view::npos) return std::nullopt;
  const char* variable = std::getenv("PATH");
  // The default stands in only for an unset PATH. A PATH that is set but empty has one empty
  // entry, which is skipped, and nothing is found.
  std::string_view search = variable != nullptr ? std::string_view(variable) : default_search_path;
  while (true) {
    const auto end = search.find(':');
    // Without a further colon `end` is npos, and `substr` gives the whole rest. For
    // "bin:/usr/bin/:/bin" the first entry is skipped, then "/usr/bin/" is tried without a second
    // slash, then "/bin".
    const std::string_view entry = search.substr(0, end);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    search.remove_prefix(end + 1);
  }
}

// Builds the null-terminated pointer array that `posix_spawn` takes. The pointers lead into the
// strings' own buffers, so `texts` must outlive the array and stay unchanged while it is in use.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the spawn actions and attributes, and releases them on every way out of `run`. It is not
// copyable, because two owners would destroy the same objects twice. Use `actions()` and
// `attributes()` only when `ok()` is true.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    // `attributes_ok_` is kept apart from `ok_`: when `configure` fails, the attributes exist all
    // the same and must be destroyed.
    ok_ = attributes_ok_ && configure() == 0;
  }
  ~SpawnSetup() {
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  int configure() {
    int result = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, null_device, O_RDONLY, 0);
    if (result == 0) result = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, null_device, O_WRONLY, 0);
    if (result == 0) result = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, null_device, O_WRONLY, 0);
    // The child carries out these actions in the order they were added. Descriptors 0 to 2 are on
    // the null device by now, and everything from 3 up is closed.
    if (result == 0) result = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (result != 0) return result;
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    // Ignored signals and the blocked mask survive an exec, so without this the program would
    // inherit those of this process.
    result = ::posix_spawnattr_setsigdefault(&attributes_, &all_signals);
    if (result == 0) result = ::posix_spawnattr_setsigmask(&attributes_, &no_signals);
    // The signal sets above take effect only when their flags are set.
    if (result == 0) result = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return result;
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
  bool attributes_ok_ = false;
};

// Waits for the child on a thread of its own, so that a child that outlives the caller's wait is
// still reaped when it ends. Gives the wait status, or none when waiting failed.
std::optional<int> wait_status_of(pid_t child, int options) {
  int wait_status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &wait_status, options);
  } while (waited == -1 && errno == EINTR);
  if (waited == child) return wait_status;
  return std::nullopt;
}

std::future<std::optional<int>> reap_in_background(pid_t child) {
  // A future taken from a promise does not block when it is destroyed, unlike one from
  // `std::async`. That lets `run` drop it and return while the child still runs.
  std::promise<std::optional<int>> status;
  auto result = status.get_future();
  // The thread owns the promise and touches nothing of the caller's, so it may outlive the call. A
  // failure to start it reaches `run` as `std::system_error`.
  std::thread([child, status = std::move(status)]() mutable { status.set_value(wait_status_of(child, 0)); }).detach();
  return result;
}

// Without a thread for the wait: polls for the child's end within the limit.
enum class PollOutcome { ended, running, failed };
PollOutcome poll_for_end(pid_t child, std::chrono::milliseconds limit, int& wait_status) {
  constexpr std::chrono::milliseconds poll_interval{10};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The child is asked before the clock is, so even a limit of 0 notices a child that has
    // already ended. An interrupted call counts as still running and is repeated after the pause.
    const pid_t waited = ::waitpid(child, &wait_status, WNOHANG);
    if (waited == child) return PollOutcome::ended;
    if (waited == -1 && errno != EINTR) return PollOutcome::failed;
    if (std::chrono::steady_clock::now() >= deadline) return PollOutcome::running;
    std::this_thread::sleep_for(poll_interval);
  }
}

std::expected<void, OpenerFailure> judge(int wait_status) {
  // The exit code has a meaning only after a normal exit, so `WIFEXITED` comes first; death by a
  // signal fails there.
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  return std::unexpected(OpenerFailure::rejected);
}

}  // namespace

OpenerCommand default_browser_command(std::string_view address) {
  return {std::string(browser_program), {std::string(address)}};
}

std::expected<void, OpenerFailure> SystemOpener::run(const OpenerCommand& command) {
  const auto program = locate_program(command.program);
  if (!program) return std::unexpected(OpenerFailure::could_not_start);

  std::vector<std::string> arguments;
  arguments.reserve(command.arguments.size() + 1);
  // By convention the first argument is the program itself, here with its full path.
  arguments.push_back(*program);
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  // `arguments` and `environment` must not change after their pointers are taken.
  auto environment = child_environment();
  auto argument_pointers = pointers_to(arguments);
  auto environment_pointers = pointers_to(environment);

  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(OpenerFailure::could_not_start);
  pid_t child = -1;
  // The path is already resolved, so the plain form without a PATH search is used. It returns an
  // error number instead of setting errno.
  if (::posix_spawn(&child, program->c_str(), setup.actions(), setup.attributes(), argument_pointers.data(),
                    environment_pointers.data()) != 0) {
    return std::unexpected(OpenerFailure::could_not_start);
  }

  std::future<std::optional<int>> status;
  try {
    status = reap_in_background(child);
  } catch (const std::system_error&) {
    // No thread for the wait: a child still running after the limit is left to end unreaped.
    int wait_status = 0;
    switch (poll_for_end(child, exit_wait_, wait_status)) {
      case PollOutcome::ended:
        return judge(wait_status);
      case PollOutcome::running:
        return {};
      case PollOutcome::failed:
        break;
    }
    // The program did start, but its end cannot be learned, which is reported under the same
    // failure.
    return std::unexpected(OpenerFailure::could_not_start);
  }
  // Dropping the future here does not stop the waiting thread, which still reaps the child later.
  if (status.wait_for(exit_wait_) != std::future_status::ready) return {};  // it has taken over
  const auto wait_status = status.get();
  if (!wait_status) return std::unexpected(OpenerFailure::could_not_start);
  return judge(*wait_status);
}

std::shared_ptr<Opener> system_opener() {
  static const auto opener = std::make_shared<SystemOpener>();
  return opener;
}

}  // namespace tavren::platform
