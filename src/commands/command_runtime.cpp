#include "commands/command_runtime.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <asio/thread_pool.hpp>

namespace tavren {
namespace {

// Enough threads for the blocking work of many calls at once: some of it waits for seconds.
constexpr std::size_t blocking_threads = 32;
constexpr std::size_t minimum_async_threads = 2;

struct SharedPools {
  asio::thread_pool async{std::max<std::size_t>(minimum_async_threads, std::thread::hardware_concurrency())};
  asio::thread_pool blocking{blocking_threads};
  CommandRuntime runtime{async.get_executor(), blocking.get_executor()};
};

}  // namespace

CommandRuntime& CommandRuntime::shared() {
  // Never destroyed: a pool's destructor would wait for every task still running.
  static SharedPools* const pools = std::make_unique<SharedPools>().release();
  return pools->runtime;
}

}  // namespace tavren
