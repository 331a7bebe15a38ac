#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace tavren::platform {

// A thread started with a stack of a given size, joined when it is dropped. A body that throws
// ends the process, as with std::thread.
class StackThread {
 public:
  using Body = std::move_only_function<void()>;

  // Starts `body` on a new thread whose stack holds at least `stack_bytes` bytes. The name (cut to
  // what the system keeps, 15 bytes on Linux) is shown by debuggers and process tools; empty leaves
  // the thread unnamed. Fails with the system's error when the thread cannot be started.
  static std::expected<StackThread, std::error_code> start(std::size_t stack_bytes, std::string_view name, Body body);

  StackThread(StackThread&&) noexcept;
  StackThread& operator=(StackThread&&) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();

  bool joinable() const;
  // Waits until the body has returned. Does nothing when the thread was joined already.
  void join();

 private:
  struct Native;
  explicit StackThread(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace tavren::platform
