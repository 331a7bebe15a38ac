#pragma once

// The asynchronous runtime of the commands: one executor for the command tasks, one for the work
// that may block (Core child processes, waits on shared records, file work).

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

namespace tavren {

class CommandRuntime {
 public:
  CommandRuntime(asio::any_io_executor async, asio::any_io_executor blocking)
      : async_(std::move(async)), blocking_(std::move(blocking)) {}

  const asio::any_io_executor& async_executor() const { return async_; }
  const asio::any_io_executor& blocking_executor() const { return blocking_; }

  // The process's runtime: two thread pools, made on first use and never destroyed, since
  // detached tasks may still run (or wait on a Core) when the process ends.
  static CommandRuntime& shared();

 private:
  asio::any_io_executor async_;
  asio::any_io_executor blocking_;
};

// Runs `work` on the blocking pool, then `then` on the async runtime with its result, or with
// none when the work ended without one (it threw).
template <class Work, class Then>
void run_blocking(const CommandRuntime& runtime, Work work, Then then) {
  using Result = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Result>, "blocking work gives a result");
  asio::post(runtime.blocking_executor(), [async = runtime.async_executor(), work = std::move(work),
                                           then = std::move(then)]() mutable {
    std::optional<Result> result;
    try {
      result.emplace(work());
    } catch (...) {
      result.reset();
    }
    asio::post(async, [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
  });
}

}  // namespace tavren
