// The application context is built on a thread of its own with an 8 MiB stack. The test sees the
// threads the process creates by standing in for pthread_create.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "context/application_context.h"

namespace {

std::atomic<bool> recording{false};
std::atomic<bool> refusing{false};  // every thread creation fails as when the system is out of threads
std::mutex recorded_mutex;
std::vector<std::size_t> recorded_stacks;  // 0: the system's default (no attributes given)

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refusing.load()) return EAGAIN;
  if (recording.load()) {
    std::size_t stack = 0;
    if (attributes != nullptr) pthread_attr_getstacksize(attributes, &stack);
    std::scoped_lock lock(recorded_mutex);
    recorded_stacks.push_back(stack);
  }
  return real(thread, attributes, start, argument);
}

namespace tavren {
namespace {

TEST(ContextThreadTest, TheContextIsBuiltOnOneThreadWithAnEightMebibyteStack) {
  recording = true;
  auto context = run_context_creation_thread(AssetTable::embedded());
  recording = false;

  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->configuration->version, "3.0.96");
  std::scoped_lock lock(recorded_mutex);
  EXPECT_EQ(recorded_stacks, std::vector<std::size_t>{8388608});
}

// Without its thread there is no context and no window: the process ends at once, saying why.
TEST(ContextThreadDeathTest, AThreadThatCannotStartEndsTheProcessWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        refusing = true;
        run_context_creation_thread(AssetTable::embedded());
      },
      "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

}  // namespace
}  // namespace tavren
