/*
 * Assembles the application's context from the built-in configuration, fixed texts, a drawn icon
 * and the resolved access rules. The build runs on a separate thread of a chosen stack size while
 * the caller waits for it. Problems with the version or development URL come back as an error
 * text; at the thread boundary these, exceptions and a failed thread start all end the process
 * with a message, so the caller receives only a finished context.
 */
#include "context/application_context.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "context/content_security_policy.h"
#include "platform/thread.h"

namespace tavren {
namespace {

constexpr std::string_view authors_text = "Orvel";
constexpr std::string_view development_url_text = "http://localhost:1420/";
constexpr std::string_view frontend_dist_text = "../dist";
constexpr std::string_view icon_files[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"};
constexpr std::string_view core_binary_text = "binaries/orvel-tavren";
constexpr std::string_view context_build_failed_text = "the application context could not be built: ";

// Accepts plain decimal digits filling the whole text. "0" passes, but "01", an empty text, "-1"
// and "2a" fail, as does a number too large for 64 bits.
bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A development URL that the window could load: "http://host:port/".
bool is_development_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme) || !url.ends_with("/")) return false;
  std::string_view authority = url.substr(scheme.size(), url.size() - scheme.size() - 1);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::uint64_t port = 0;
  return parse_number(authority.substr(colon + 1), port) && port > 0 && port < 65536;
}

// The mark in the brand blue on a clear ground.
WindowIcon make_default_window_icon() {
  WindowIcon icon{};
  constexpr int size = default_window_icon_size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Measures from the point (7.5, 7.5), with 56.25 as the squared radius. Pixel (1, 4) gives
      // 42.25 + 12.25 = 54.5 and is opaque; (0, 7) gives 56.25 + 0.25 = 56.5 and is clear. These
      // numbers are not derived from size, so changing the icon's size means changing them too.
      double dx = x - 7.5, dy = y - 7.5;
      bool inside = dx * dx + dy * dy <= 7.5 * 7.5;
      std::uint8_t* pixel = &icon[static_cast<std::size_t>((y * size + x) * 4)];
      pixel[0] = 37, pixel[1] = 99, pixel[2] = 235, pixel[3] = inside ? 255 : 0;
    }
  }
  return icon;
}

[[noreturn]] void fail_process(std::string_view message, std::string_view detail) {
  // The views need not end in a null character, so their lengths are passed to the format. The
  // flush comes before abort, which need not write out buffered streams.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_package_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *parts[i])) {
      return std::unexpected("the package version \"" + std::string(text) + "\" is not a semantic version");
    }
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return version;
}

std::expected<std::unique_ptr<ApplicationContext>, std::string> build_application_context(const AssetTable& assets) {
  const ApplicationConfiguration& configuration = application_configuration();
  auto context = std::make_unique<ApplicationContext>();
  // The context keeps pointers to the configuration and, below, to the asset table, so the
  // caller's table must outlive the context.
  context->configuration = &configuration;

  auto version = parse_package_version(configuration.version);
  if (!version) return std::unexpected(version.error());
  context->package = PackageInfo{configuration.product_name, *version, std::string(authors_text),
                                 configuration.description, configuration.package_name};

  context->security = SecuritySettings{std::string(release_content_security_policy),
                                       std::string(development_content_security_policy), true, false};

  if (!is_development_url(development_url_text)) {
    return std::unexpected("the development URL \"" + std::string(development_url_text) + "\" is not valid");
  }
  context->development = DevelopmentSettings{std::string(development_url_text), std::string(frontend_dist_text)};
  context->packaging.icons.assign(std::begin(icon_files), std::end(icon_files));
  context->packaging.external_binaries.emplace_back(core_binary_text);

  context->plugin_settings = nlohmann::json::object();
  // The updater's settings take a list of endpoints, so the single configured one is wrapped in an
  // explicit array.
  context->plugin_settings["updater"] = nlohmann::json{
      {"endpoints", nlohmann::json::array({configuration.updater.endpoint})},
      {"pubkey", configuration.updater.public_key},
  };
  context->default_window_icon = make_default_window_icon();
  context->access_rules = application_access_rules();
  context->assets = &assets;
  return context;
}

std::unique_ptr<ApplicationContext> run_context_creation_thread(const AssetTable& assets) {
  // Starts as an error because a default-constructed expected would hold a null pointer and count
  // as success.
  std::expected<std::unique_ptr<ApplicationContext>, std::string> built =
      std::unexpected(std::string("not built"));
  auto creation = platform::StackThread::start(context_thread_stack_size, context_thread_name, [&] {
    try {
      built = build_application_context(assets);
    } catch (const std::exception& error) {
      // Exceptions are dealt with inside the body, since the caller's own handlers cannot catch
      // one thrown on another thread.
      fail_process(context_build_failed_text, error.what());
    }
  });
  if (!creation) fail_process(context_thread_failed_text, creation.error().message());
  // The body writes to built through a reference, so the join must come before the result is read
  // and before this function returns.
  creation->join();
  if (!built) fail_process(context_build_failed_text, built.error());
  return std::move(*built);
}

}  // namespace tavren
