/*
 * Finds an identity for the machine from a list of files, and the host name from the system. Both
 * results pass through `nonempty_text`, so a caller gets trimmed, valid UTF-8 with at least one
 * character, or none.
 */
#include "platform/machine_identity.h"

#include <limits.h>
#include <unistd.h>

#include <array>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "platform/file_reading.h"

namespace tavren::platform {
namespace {

// Where systemd, and before it D-Bus, keep the machine id.
const std::array<std::filesystem::path, 2> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr std::size_t machine_id_file_max_bytes = 4096;

std::optional<std::string> nonempty_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The order of the files is their priority. A file that is unreadable, over the size limit, not
// UTF-8 or blank does not end the search; the next one is tried.
std::optional<std::string> machine_identity_from_files(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto content = read_small_file(file, machine_id_file_max_bytes);
    if (!content) continue;
    if (auto identity = nonempty_text(*content)) return identity;
  }
  return std::nullopt;
}

std::optional<std::string> machine_identity() { return machine_identity_from_files(machine_id_files); }

std::optional<std::string> host_name() {
  // The extra byte leaves room for the terminator after a name of full length.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return std::nullopt;
  name.back() = '\0';  // a name cut to the buffer may lack its end
  return nonempty_text(name.data());
}

}  // namespace tavren::platform
