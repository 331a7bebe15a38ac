/*
 * Starts short bodies on a StackThread and reads what they left in locals of the test. The bodies
 * capture by reference, so results are read after a join, explicit or by dropping the thread, has
 * ordered the writes before the reads.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavren::platform {
namespace {

using namespace std::chrono_literals;

struct ThreadFacts {
  std::size_t stack_bytes = 0;
  std::string name;
};

// Has to run on the thread being examined, as both queries take pthread_self(). If the attributes
// cannot be read, stack_bytes stays 0 and the size check fails.
ThreadFacts facts_of_this_thread() {
  ThreadFacts facts;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &facts.stack_bytes);
    pthread_attr_destroy(&attributes);
  }
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  facts.name = name;
  return facts;
}

TEST(StackThreadTest, RunsTheBodyWithTheRequestedStackAndName) {
  constexpr std::size_t eight_mib = 8 * 1024 * 1024;
  // Declared outside the block, so that it outlives the thread and is read after the drop has
  // joined it.
  ThreadFacts facts;
  {
    auto thread = StackThread::start(eight_mib, "tavren-context-creation", [&] { facts = facts_of_this_thread(); });
    ASSERT_TRUE(thread);
  }
  EXPECT_GE(facts.stack_bytes, eight_mib);
  EXPECT_EQ(facts.name, "tavren-context-");  // the 15 bytes the system keeps
}

TEST(StackThreadTest, DroppingTheThreadWaitsForTheBody) {
  std::atomic<bool> finished = false;
  {
    auto thread = StackThread::start(1 << 20, "", [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->joinable());
  }
  EXPECT_TRUE(finished);
}

TEST(StackThreadTest, JoinAndMovesHandOverTheThread) {
  std::atomic<int> runs = 0;
  auto first = StackThread::start(1 << 20, "first", [&] { ++runs; });
  auto second = StackThread::start(1 << 20, "second", [&] { ++runs; });
  ASSERT_TRUE(first && second);
  *first = std::move(*second);  // joins the thread held before
  EXPECT_FALSE(second->joinable());
  first->join();
  EXPECT_FALSE(first->joinable());
  first->join();  // a second join does nothing
  EXPECT_EQ(runs, 2);
}

TEST(StackThreadTest, AStackTooLargeForTheSystemIsAnError) {
  // 2^62 bytes is more than a process can address, so the start has to fail.
  auto thread = StackThread::start(std::size_t(1) << 62, "", [] {});
  EXPECT_FALSE(thread);
}

}  // namespace
}  // namespace tavren::platform
