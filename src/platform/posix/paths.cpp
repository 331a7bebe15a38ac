/*
 * Answers questions about the executable, the user's folders and single paths. Lookups that find
 * nothing or fail give none or false, and the filesystem calls take an error code in place of
 * throwing. The folder lookups build on each other: the data folder falls back to the home
 * directory, which falls back to the account's entry in the user database.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"

namespace tavren::platform {
namespace {

constexpr const char* self_executable_link = "/proc/self/exe";
constexpr const char* home_variable = "HOME";
constexpr const char* data_home_variable = "XDG_DATA_HOME";
constexpr const char* default_data_home = ".local/share";

std::optional<std::filesystem::path> account_home_dir() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system may have no suggestion and return -1, hence the fixed starting size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small for the entry. From 16384 bytes it doubles six times to
  // 1048576, gets one last try at that size and then gives up with `found` null.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // `pw_dir` points into `buffer`, so the text is copied into the path before the buffer goes.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink(self_executable_link, error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> current_executable_dir() {
  auto path = current_executable_path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = environment_variable(home_variable); home && !home->empty()) return std::filesystem::path(*home);
  return account_home_dir();
}

std::optional<std::filesystem::path> roaming_data_folder() {
  if (auto data_home = environment_variable(data_home_variable)) {
    std::filesystem::path path(*data_home);
    // An empty value makes an empty path, which is not absolute, so it falls through to the home
    // directory like a relative one.
    if (path.is_absolute()) return path;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / default_data_home;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool is_runnable_program(const std::filesystem::path& path) {
  struct stat info {};
  // `lstat` looks at the link itself, so a link to a program is refused; `stat` would accept it.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace tavren::platform
