#pragma once

#include <string>
#include <string_view>

namespace tavren {

// The window the configuration defines; the shell creates it during setup.
struct WindowDefinition {
  std::string label;
  std::string title;
  std::string page;  // an embedded asset page
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool center = true;
  bool create = false;  // the framework does not open it by itself; setup creates it
  bool use_https_scheme = false;
};

struct UpdaterSettings {
  std::string endpoint;    // the stable Desktop update feed on the maker's web service
  std::string public_key;  // minisign public key (base64 text) that every Desktop package must verify with
};

// The fixed, read-only configuration the program carries. Nothing in it comes from disk or the user.
struct ApplicationConfiguration {
  std::string product_name;
  std::string version;     // plain semantic version
  std::string identifier;  // reverse-domain name; also the application data directory's name
  std::string description;
  std::string package_name;
  WindowDefinition main_window;  // label empty when the configuration has no main window
  UpdaterSettings updater;
};

// The text the desktop library carries to tell its version without being loaded or run: this
// prefix, the version, a NUL. The configuration's version is read from it, so every build that
// has a version carries it; the self-update reads it from a new package's library.
inline constexpr std::string_view desktop_version_marker_prefix = "orvel-tavren-desktop-version=";

// The configuration of this build.
const ApplicationConfiguration& application_configuration();

}  // namespace tavren
