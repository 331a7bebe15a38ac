/*
 * Checks that Guarded hands out copies, returns the old value on exchange and the callable's
 * result on update, and loses no change when threads compete.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavren {
namespace {

TEST(Guarded, ReadsCopiesAndReplaces) {
  Guarded<std::string> text(std::string("first"));
  std::string copy = text.read();
  copy += " changed";
  EXPECT_EQ(text.read(), "first") << "a read is a copy";
  text.replace("second");
  EXPECT_EQ(text.exchange("third"), "second");
  EXPECT_EQ(text.read(), "third");
  // update() passes on what the callable returns, here the length of "third".
  EXPECT_EQ(text.update([](std::string& held) { return held.size(); }), 5u);
}

// Updates from many threads all land: each runs alone under the lock.
TEST(Guarded, UpdatesFromManyThreadsAreNotLost) {
  Guarded<std::vector<int>> values;
  {
    // Leaving the inner block joins the threads, so the count below sees all 4 × 1000 additions.
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 4; ++thread) {
      threads.emplace_back([&values, thread] {
        for (int index = 0; index < 1000; ++index) {
          values.update([&](std::vector<int>& held) { held.push_back(thread); });
          (void)values.read();
        }
      });
    }
  }
  EXPECT_EQ(values.read().size(), 4000u);
}

}  // namespace
}  // namespace tavren
