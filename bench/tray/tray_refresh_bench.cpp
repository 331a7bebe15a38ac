// From a Core bootstrap arriving to the tray's texts applied, on the real tray: the bootstrap's
// text is read as the Core's reply, the tray's model worked out and set on the menu items and the
// tooltip of a real QSystemTrayIcon, each carried from a worker to the main thread's event loop
// and awaited, as the tray's threads do. Two documents alternate, so every refresh changes the
// texts. Runs inside the desktop session (a tray is needed).
// Usage: tray_refresh_bench <core-replies folder>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/tray_model.h"
#include "app/tray_status.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/model.h"
#include "shell/main_thread.h"
#include "shell/system_tray.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs two threads against each other: a worker parses a reply, builds the model and refreshes the
// tray, while the main thread sits in the Qt event loop and carries out the tray work handed to
// it. The worker takes a timestamp after each stage and finally posts the quit that ends the loop.
// The sample vectors belong to the worker until it is joined; only then does the main thread read
// them.
class BenchApplication final : public tavren::ApplicationHandle {
 public:
  explicit BenchApplication(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const tavren::ApplicationConfiguration& configuration() const override { return configuration_; }
  std::optional<std::filesystem::path> roaming_data_folder() const override { return folder_; }
  tavren::ControllerStore& controllers() override { return controllers_; }
  bool emit(std::string_view, const nlohmann::json&) override { return true; }
  // Blocks the calling worker until the task has run, so timings taken around it include the wait
  // for the event loop.
  bool run_on_main_thread(std::function<void()> task) override {
    return tavren::run_on_main_thread_and_wait(std::move(task));
  }

 private:
  tavren::ApplicationConfiguration configuration_ = tavren::application_configuration();
  std::filesystem::path folder_;
  tavren::ControllerStore controllers_;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double microseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// Takes its own copy to sort, so the caller's samples keep their order. At least one sample is
// needed.
void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // The position is cut down to a whole index: with 1000 samples the median is at 499 (from 499.5)
  // and the p90 at 899 (from 899.1).
  const auto at = [&](double share) { return samples[static_cast<std::size_t>(share * (samples.size() - 1))]; };
  std::printf("%-52s median %8.1f µs   p90 %8.1f µs   fastest %8.1f µs\n", what, at(0.5), at(0.9), samples.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_refresh_bench <core-replies folder>\n");
    return 2;
  }
  const std::string documents[] = {read_text(std::filesystem::path(argv[1]) / "bootstrap-ready.json"),
                                   read_text(std::filesystem::path(argv[1]) / "bootstrap-attention.json")};
  QApplication application(argc, argv);
  // The process id keeps the folders of two simultaneous runs apart.
  const auto folder = std::filesystem::temp_directory_path() / ("tavren-tray-bench-" + std::to_string(::getpid()));
  BenchApplication app(folder);
  // The tray is installed on the main thread before the worker starts, so the first refresh
  // already has one to change.
  if (!tavren::install_system_tray(app, [](int) {})) return 1;

  constexpr int warmup = 50;
  constexpr int rounds = 1000;
  std::vector<double> parse, model, refresh, whole, round_trip;
  std::thread worker([&] {
    for (int index = 0; index < warmup + rounds; ++index) {
      // Even rounds take the ready reply and odd rounds the attention one.
      const std::string& text = documents[index % 2];
      const auto start = Clock::now();
      auto bootstrap = tavren::parse_core_bootstrap(text);
      const auto parsed = Clock::now();
      const tavren::TrayModel built = tavren::build_tray_model(*bootstrap);
      const auto modelled = Clock::now();
      tavren::refresh_tray_from_snapshot(app, *bootstrap);
      const auto applied = Clock::now();
      // An empty task measures the thread crossing alone, which gives a scale for the part of a
      // refresh that is spent on waiting.
      app.run_on_main_thread([] {});
      const auto empty = Clock::now();
      // The first 50 rounds do the full work but leave no samples. Reading the model's text here
      // also puts `built` to use.
      if (index < warmup || built.status_text.empty()) continue;
      parse.push_back(microseconds(parsed - start));
      model.push_back(microseconds(modelled - parsed));
      refresh.push_back(microseconds(applied - modelled));
      // Spans all three stages: 100 µs of parsing, 20 of modelling and 300 of applying give 420.
      // The empty round trip is left out.
      whole.push_back(microseconds(applied - start));
      round_trip.push_back(microseconds(empty - applied));
    }
    // Queued, so the quit runs on the main thread inside its event loop and not on the worker.
    QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  // The loop has to run before the join: the worker waits for tasks that only this thread carries
  // out, so joining first would leave both waiting for each other.
  application.exec();
  worker.join();
  std::printf("tray refresh, %d rounds (two documents alternating)\n", rounds);
  report("bootstrap arrived -> tray texts applied", whole);
  report("  reading the Core's reply", parse);
  report("  working out the model", model);
  report("  applying it (items, tooltip, update item)", refresh);
  report("one empty main-thread round trip, for scale", round_trip);
  std::filesystem::remove_all(folder);
  return 0;
}
