/*
 * Turns optional text into JSON and writes files whose folders may not exist yet, returning
 * failures as text.
 */
#include "updates/update_files.h"

namespace tavren {
namespace {

constexpr std::string_view missing_parent_text = "missing parent directory";

}  // namespace

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

std::expected<void, std::string> write_update_file(const std::filesystem::path& path, std::string_view content) {
  const auto parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent and stops here, before the disk is touched.
  if (parent.empty()) return std::unexpected(std::string(missing_parent_text));
  std::error_code error;
  // Returns false for an existing folder too, so only the error code tells failure.
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(error.message());
  return write_state_file(path, content);
}

}  // namespace tavren
