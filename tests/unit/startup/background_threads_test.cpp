/*
 * Checks the registry of background threads: names and stack sizes as seen from inside the
 * threads, the wait in its destructor, and the end of the process when a required thread cannot
 * start. Results come back through promises or an atomic counter, so the checks need no lock.
 */
#include "startup/background_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tavren {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

std::size_t current_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(BackgroundThreadsTest, ThreadsCarryTheirNameAndTheBackgroundStack) {
  BackgroundThreads threads;
  std::promise<std::pair<std::string, std::size_t>> named, unnamed;
  // A new Linux thread inherits the name of the one that creates it, so the unnamed thread is
  // compared with this one.
  const std::string process_name = current_thread_name();
  ASSERT_TRUE(threads.start("orvel-tavren-core-warmup", [&] { named.set_value({current_thread_name(), current_stack_size()}); }));
  ASSERT_TRUE(threads.start({}, [&] { unnamed.set_value({current_thread_name(), current_stack_size()}); }));

  const auto [name, stack] = named.get_future().get();
  EXPECT_EQ(name, "orvel-tavren-co") << "the system keeps 15 bytes of the name";
  EXPECT_GE(stack, background_thread_stack_bytes);
  EXPECT_EQ(unnamed.get_future().get().first, process_name) << "an unnamed thread keeps the name it inherits";
}

TEST(BackgroundThreadsTest, DestroyingTheRegistryWaitsForEveryThreadAlsoOnesStartedWhileEnding) {
  std::atomic<int> finished{0};
  {
    BackgroundThreads threads;
    // The block ends while this body still sleeps, so its inner start happens during the
    // destructor. Both bodies add one, which makes 2.
    ASSERT_TRUE(threads.start({}, [&] {
      std::this_thread::sleep_for(100ms);
      // A thread that starts another as it ends, as the start-up worker does.
      ASSERT_TRUE(threads.start({}, [&] {
        // Makes the inner thread outlast the outer one, so waiting just for the outer would leave
        // the count at 1.
        std::this_thread::sleep_for(100ms);
        ++finished;
      }));
      ++finished;
    }));
  }
  EXPECT_EQ(finished.load(), 2);
}

TEST(BackgroundThreadsTest, AThreadThatCannotRunEndsTheProcess) {
  const ThreadStarter refusing = [](std::string_view, ThreadBody) -> std::expected<void, std::error_code> {
    return std::unexpected(std::error_code(EAGAIN, std::system_category()));
  };
  // The statement runs in a child process; the text is matched against what that child writes to
  // standard error.
  EXPECT_DEATH(start_required_thread(refusing, {}, [] {}), "failed to spawn thread: ");
}

}  // namespace
}  // namespace tavren
