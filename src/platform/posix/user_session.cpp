#include "platform/user_session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavren {
namespace {

constexpr const char* runtime_dir_variable = "XDG_RUNTIME_DIR";
constexpr std::string_view not_private_text = " is not a private directory of this user";

// A real directory (not a link) owned by this user that nobody else can enter.
bool is_private_directory(const std::filesystem::path& path, bool allow_link) {
  struct stat info {};
  int result = allow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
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
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::filesystem::path path = base / (std::string(identifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  if (!is_private_directory(path, false)) return std::unexpected(path.string() + std::string(not_private_text));
  return path;
}

}  // namespace tavren
