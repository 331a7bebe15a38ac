// One bootstrap-like round trip (start the Core, read its JSON document, see it exit) through the
// Core command runner, against the least a program can do for the same: posix_spawn with two pipes
// and one poll loop on the calling thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/core_process.h"

// Times two ways of starting the same child and collecting what it prints: a hand-written spawn
// and poll loop, and the command runner. Both get the same program and arguments, and both report
// an iteration that yields no standard output as an error, so the two figures can be compared
// directly.
extern char** environ;

namespace {

using namespace std::chrono_literals;

struct BareOutput {
  std::string standard_output;
  std::string standard_error;
  int status = 0;
};

BareOutput bare_spawn_and_read() {
  char program[] = BENCH_CHILD;
  char desktop[] = "desktop", bootstrap[] = "bootstrap", json[] = "--json";
  char* argv[] = {program, desktop, bootstrap, json, nullptr};
  int output[2], error[2];
  // Close-on-exec keeps the original pipe ends out of the started program. Only the copies made by
  // dup2 below survive the exec, because dup2 leaves the flag off the new descriptor.
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends before reading: a pipe reports end of file only once
  // every write end is closed, so the loop below would otherwise wait forever.
  close(output[1]);
  close(error[1]);
  BareOutput result;
  if (spawned != 0) {
    close(output[0]);
    close(error[0]);
    return result;
  }
  pollfd streams[2] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
  std::string* buffers[2] = {&result.standard_output, &result.standard_error};
  int open_streams = 2;
  char buffer[16384];
  while (open_streams > 0) {
    if (poll(streams, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is reported although only POLLIN was asked for, so the test is for any event;
      // the read then returns 0 and the stream is closed.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      ssize_t count = read(streams[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        buffers[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        close(streams[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop.
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Reaped only after both pipes are drained, since a child blocked on a full pipe could not exit.
  // The status is the raw wait status, not an exit code.
  waitpid(pid, &result.status, 0);
  return result;
}

void BM_BareSpawnAndRead(benchmark::State& state) {
  for (auto _ : state) {
    auto result = bare_spawn_and_read();
    if (result.standard_output.empty()) state.SkipWithError("the child gave no output");
    benchmark::DoNotOptimize(result);
  }
}

void BM_CoreCommandRunner(benchmark::State& state) {
  for (auto _ : state) {
    auto result = tavren::run_core_command(BENCH_CHILD, {"desktop", "bootstrap", "--json"},
                                           tavren::core_deadline::bootstrap);
    if (!result || result->standard_output.empty()) state.SkipWithError("the runner gave no output");
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_BareSpawnAndRead)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreCommandRunner)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
