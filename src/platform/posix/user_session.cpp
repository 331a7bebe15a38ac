#include "platform/user_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace tavren {
namespace {

constexpr const char* runtime_dir_variable = "XDG_RUNTIME_DIR";
// The fallback folder inside the application data directory.
constexpr const char* instance_folder_name = "instance";
constexpr std::string_view no_data_folder_text =
    "No private folder for the single-instance channel: the session has no private runtime directory "
    "and this user has no data directory.";

// Why an existing fallback folder is refused, after its path.
constexpr std::string_view not_a_directory_text = " is not a directory (a link or another kind of file)";
constexpr std::string_view foreign_owner_text = " belongs to another user";
constexpr std::string_view open_to_others_text = " can be entered by other users (mode ";

// A real directory (not a link) owned by this user that nobody else can enter.
bool is_private_directory(const std::filesystem::path& path, bool allow_link) {
  struct stat info {};
  int result = allow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// The fallback folder, created with mode 0700 when it is missing; an existing one must be a real
// directory of this user that nobody else can enter (it is never repaired: someone else made it so).
std::expected<std::filesystem::path, std::string> private_data_folder(std::string_view identifier) {
  const auto data = platform::roaming_data_folder();
  if (!data) return std::unexpected(std::string(no_data_folder_text));
  const std::filesystem::path parent = *data / std::string(identifier);
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(parent.string() + ": " + error.message());
  const std::filesystem::path path = parent / instance_folder_name;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(path.string() + std::string(not_a_directory_text));
  if (info.st_uid != ::getuid()) return std::unexpected(path.string() + std::string(foreign_owner_text));
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::unexpected(path.string() + std::string(open_to_others_text) + mode + ")");
  }
  return path;
}

}  // namespace

UserId current_user_id() { return static_cast<UserId>(::getuid()); }

std::optional<UserId> peer_user_id(int socket_descriptor) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return static_cast<UserId>(credentials.uid);
}

std::expected<std::filesystem::path, std::string> private_runtime_directory(std::string_view identifier) {
  if (const char* runtime = std::getenv(runtime_dir_variable); runtime != nullptr && runtime[0] == '/') {
    std::filesystem::path path(runtime);
    if (is_private_directory(path, true)) return path;
  }
  return private_data_folder(identifier);
}

}  // namespace tavren
