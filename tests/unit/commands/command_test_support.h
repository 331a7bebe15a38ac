#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>

#include "commands/command_runtime.h"
#include "commands/responder.h"

namespace tavren::testing {

// The answers one call received, shared with the responder that delivers them.
class AnswerLog {
 public:
  Responder responder() {
    return Responder([log = shared_]( CallAnswer answer) {
      std::scoped_lock lock(log->mutex);
      log->answers.push_back(std::move(answer));
    });
  }
  std::vector<CallAnswer> answers() const {
    std::scoped_lock lock(shared_->mutex);
    return shared_->answers;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<CallAnswer> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A command runtime whose two executors run only when the test drains them.
struct ManualRuntime {
  asio::io_context async;
  asio::io_context blocking;
  CommandRuntime runtime{async.get_executor(), blocking.get_executor()};

  // Runs what is queued on either side until both are idle.
  void drain() {
    while (true) {
      std::size_t ran = async.poll();
      async.restart();
      ran += blocking.poll();
      blocking.restart();
      if (ran == 0) return;
    }
  }
};

// Counts answers that responders refused (a call answered twice); every test expects none unless
// it provokes one.
inline std::atomic<int> refused_answers{0};
inline void count_refused_answer(const CallAnswer&) { ++refused_answers; }

class ResponderMisuseGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    refused_answers = 0;
    set_responder_misuse_handler(&count_refused_answer);
  }
  void TearDown() override {
    EXPECT_EQ(refused_answers.load(), expected_refusals) << "a call was answered more than once";
    set_responder_misuse_handler(nullptr);
  }
  int expected_refusals = 0;
};

}  // namespace tavren::testing
