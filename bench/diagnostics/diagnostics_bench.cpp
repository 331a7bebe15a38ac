// How long one diagnostic event takes from the call to the line on disk, and how much of it is the
// scrubbing of the free texts.
#include <benchmark/benchmark.h>

#include <string>

#include "core/diagnostics.h"
#include "support/fake_application.h"

namespace {

using tavren::DiagnosticEvent;
using tavren::record_diagnostic_event;

// A start-up event as the warmup writes it: a code, a duration, a short detail.
void typical_event(benchmark::State& state) {
  tavren::testing::FakeApplication app;
  const DiagnosticEvent event{.event = "core_warmup",
                              .outcome = "succeeded",
                              .code = "core_ready",
                              .duration_ms = 1834,
                              .core_version = "3.1.0",
                              .phase = "core_warmup",
                              .runtime_kind = "managed",
                              .timeout_ms = 75000,
                              .detail = "The local Core answered the bootstrap contract."};
  for (auto _ : state) record_diagnostic_event(app, event);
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
  const DiagnosticEvent event{.event = "core_warmup",
                              .outcome = "failed",
                              .code = "core_command_failed",
                              .duration_ms = 75000,
                              .phase = "core_warmup",
                              .runtime_kind = "managed",
                              .runtime_selection = long_text,
                              .command = "desktop bootstrap --json",
                              .timeout_ms = 75000,
                              .exit_code = 1,
                              .stdout_bytes = 0,
                              .stderr_preview = long_text,
                              .detail = long_text};
  for (auto _ : state) record_diagnostic_event(app, event);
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
