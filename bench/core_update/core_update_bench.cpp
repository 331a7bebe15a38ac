// Where the time of a Core update check goes, against a loopback release service (a real HTTPS
// server with a test CA, trusted by the curl program through CURL_CA_BUNDLE):
// - each fetch alone: the release list, the package feed, a manifest (one curl run each);
// - one whole discovery: the list, the feed and two manifests (the newer listing's, which is not
//   published yet, then the newest complete release's);
// - the tray's "Check for Updates…" in-process, from the claim of the update item to the item
//   given back ("Check for Updates…" set again), with a discovery of list, feed and one manifest.
// Usage: core_update_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tray_controller.h"
#include "app/tray_update_actions.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "support/release_service.h"
#include "support/temp_dir.h"
#include "updates/core_update/core_update_check.h"
#include "updates/core_update/core_update_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavren;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p90 = samples[std::min(samples.size() - 1, samples.size() * 9 / 10)];
  std::printf("%-58s median %8.1f ms   p90 %8.1f ms   fastest %8.1f ms\n", what, median, p90, samples.front());
}

class BenchApplication final : public ApplicationHandle {
 public:
  const ApplicationConfiguration& configuration() const override { return configuration_; }
  std::optional<std::filesystem::path> roaming_data_folder() const override { return folder_.path(); }
  ControllerStore& controllers() override { return controllers_; }
  bool emit(std::string_view, const nlohmann::json&) override { return true; }
  bool run_on_main_thread(std::function<void()> task) override {
    task();
    return true;
  }

 private:
  ApplicationConfiguration configuration_ = application_configuration();
  testing::TempDir folder_;
  ControllerStore controllers_;
};

// The update item: notes when it reads "Check for Updates…" again.
class TimedItem final : public TrayMenuItemHandle {
 public:
  bool set_text(const std::string& text) override {
    std::scoped_lock lock(mutex_);
    if (text == "Check for Updates…") back_at_ = Clock::now();
    return true;
  }
  bool set_enabled(bool) override { return true; }
  Clock::time_point back_at() {
    std::scoped_lock lock(mutex_);
    return back_at_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point back_at_{};
};

class SilentItem final : public TrayMenuItemHandle {
 public:
  bool set_text(const std::string&) override { return true; }
  bool set_enabled(bool) override { return true; }
};
class SilentIcon final : public TrayIconHandle {
 public:
  bool set_tooltip(const std::string&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  ::unsetenv("ORVEL_TAVREN_DESKTOP_CORE");
  testing::ReleaseService service;
  const std::string current = "3.0.193";
  service.set_release_list(nlohmann::json::array(
      {service.release("v" + current, current), service.release("v3.0.194", "3.0.194", false, false)}));
  service.set_feed({"3.0.194", current});
  service.set_manifest("v" + current, current, std::string(4096, 'm'));
  const ReleaseDiscoverySettings settings = service.settings();

  std::vector<double> list, feed, manifest, discovery, tray_back, tray_check;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    (void)fetch_release_url(settings.endpoints.release_list_url, release_feed_byte_cap, settings);
    list.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    (void)fetch_release_url(settings.endpoints.package_feed_url, release_feed_byte_cap, settings);
    feed.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    (void)fetch_release_url(settings.endpoints.trusted_download_prefix + "v" + current + "/" +
                                testing::core_manifest_name(current),
                            release_manifest_byte_cap, settings);
    manifest.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    const auto found = discover_core_releases(CoreChannel::stable, settings);
    discovery.push_back(milliseconds(Clock::now() - start));
    if (!found || found->candidate.newer_listing != "3.0.194") {
      std::fprintf(stderr, "the discovery did not find %s with the listing 3.0.194\n", current.c_str());
      return 1;
    }
  }

  // The tray's check: a release road with one discovery (no newer listing, so no second try).
  service.set_release_list(nlohmann::json::array({service.release("v" + current, current)}));
  service.set_feed({current});
  for (int round = 0; round < rounds; ++round) {
    BenchApplication app;
    auto controller = std::make_shared<CoreUpdateController>(
        CoreUpdateStatus{"packaged", "m", current, std::nullopt, std::nullopt, std::nullopt});
    app.controllers().manage(controller);
    auto item = std::make_shared<TimedItem>();
    auto tray = std::make_shared<TrayController>(
        std::make_shared<SilentIcon>(),
        TrayItems{std::make_shared<SilentItem>(), std::make_shared<SilentItem>(), std::make_shared<SilentItem>(), item});
    app.controllers().manage(tray);
    double check_ms = 0;
    TrayUpdateServices services;
    services.check_core_update = [&](ApplicationHandle& app, CoreUpdateController& controller) {
      CoreUpdateCheckSettings check;
      check.resolve = [] { return CoreResult<CoreRuntimeSelection>(std::unexpected(CoreError::not_found())); };
      check.discover = [&](CoreChannel channel, Clock::time_point deadline) {
        auto discovery_settings = settings;
        discovery_settings.deadline = deadline;
        return discover_core_releases(channel, discovery_settings);
      };
      const auto start = Clock::now();
      auto status = check_core_update(app, controller, check);
      check_ms = milliseconds(Clock::now() - start);
      return status;
    };
    services.restore_native_frontend = [](ApplicationHandle&) {};
    services.notify = [](ApplicationHandle&, NotificationRequest) {};
    CoreTrayUpdateCheck check(services);
    const auto start = Clock::now();
    if (!tray->claim_tray_update()) return 1;
    check.run_tray_update_check(app, TrayUpdateClaim(app, tray));
    tray_back.push_back(milliseconds(item->back_at() - start));
    tray_check.push_back(check_ms);
  }

  // The package feed scanned as text: a full 8 MiB feed of distinct versions, as a hostile feed
  // could send it (no curl; the scan alone).
  std::string large_feed;
  for (int patch = 0; large_feed.size() < release_feed_byte_cap - 64; ++patch) {
    large_feed += "<link>" + settings.endpoints.package_page_prefix + "3.0." + std::to_string(patch) + "/</link>\n";
  }
  std::vector<double> scan;
  std::size_t scanned = 0;
  auto scan_settings = settings;
  scan_settings.reviewed = std::nullopt;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    scanned = package_candidates_from_feed(large_feed, CoreChannel::stable, scan_settings).size();
    scan.push_back(milliseconds(Clock::now() - start));
  }

  std::printf("%d rounds, real curl against a loopback HTTPS release service\n", rounds);
  report("fetch: release list (2 releases)", list);
  report("fetch: package feed", feed);
  report("fetch: one manifest (4 KiB)", manifest);
  report("discovery: list, feed, two manifests", discovery);
  report("tray: the check itself (list, feed, one manifest)", tray_check);
  report("tray: claim -> item back to \"Check for Updates…\"", tray_back);
  std::printf("package feed scan: %zu distinct versions in %zu bytes\n", scanned, large_feed.size());
  report("scan: an 8 MiB package feed", scan);
  return 0;
}
