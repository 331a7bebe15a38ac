/*
 * A missing roaming folder becomes a fixed error text; otherwise a path is computed, and this code
 * neither creates nor checks the directory.
 */
#include "core/app_data_dir.h"

#include "core/application_configuration.h"
#include "core/application_handle.h"

namespace tavren {

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const ApplicationHandle& app) {
  auto folder = app.roaming_data_folder();
  if (!folder) return std::unexpected(std::string(app_data_dir_unavailable_text));
  return *folder / app.configuration().identifier;
}

}  // namespace tavren
