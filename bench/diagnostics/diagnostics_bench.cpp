// How long one diagnostic event takes from the call to the line on disk, and how much of it is the
// scrubbing of the free texts.
#include <benchmark/benchmark.h>

#include <string>

#include "core/diagnostics.h"
#include "support/fake_application.h"

namespace {

using tavren::DiagnosticEventExtras;
using tavren::record_diagnostic_event;

// A start-up event as the warmup writes it: a code, a duration, a short detail.
void typical_event(benchmark::State& state) {
  tavren::testing::FakeApplication app;
  DiagnosticEventExtras extras;
  extras.phase = "core_warmup";
  extras.runtime_kind = "managed";
  extras.timeout_ms = 75000;
  for (auto _ : state) {
    record_diagnostic_event(app, "core_warmup", "succeeded", "core_ready", 1834, "3.1.0",
                            "The local Core answered the bootstrap contract.", extras);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(typical_event);

// A failed Core command: every scrubbed field at its full length, with a profile path and a token.
void failed_command_event(benchmark::State& state) {
  tavren::testing::FakeApplication app;
  std::string home = "/home/bench-user";
  std::string noisy = home +
                      "/.orvel-tavren/bin/orvel-tavren desktop bootstrap --json failed: "
                      "dashboard http://127.0.0.1:4100/?desktop_embed=1#tavren-token=tvds.abc.def ";
  std::string long_text;
  while (long_text.size() < 2600) long_text += noisy;
  setenv("HOME", home.c_str(), 1);
  DiagnosticEventExtras extras;
  extras.phase = "core_warmup";
  extras.runtime_kind = "managed";
  extras.runtime_selection = long_text;
  extras.command = "desktop bootstrap --json";
  extras.timeout_ms = 75000;
  extras.exit_code = 1;
  extras.stdout_bytes = 0;
  extras.stderr_preview = long_text;
  for (auto _ : state) {
    record_diagnostic_event(app, "core_warmup", "failed", "core_command_failed", 75000, std::nullopt, long_text,
                            extras);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(failed_command_event);

// The scrubbing alone of one 2600-character text.
void scrub_long_text(benchmark::State& state) {
  std::string home = "/home/bench-user";
  setenv("HOME", home.c_str(), 1);
  std::string text;
  while (text.size() < 2600) text += home + "/x #tavren-token=tvds.abc.def\tmore  words ";
  for (auto _ : state) benchmark::DoNotOptimize(tavren::scrub_diagnostic_text(text, 2000));
}
BENCHMARK(scrub_long_text);

}  // namespace

BENCHMARK_MAIN();
