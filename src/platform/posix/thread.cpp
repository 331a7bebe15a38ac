/*
 * Runs a body on a new POSIX thread with a chosen stack size and joins that thread when its owner
 * goes away. start sets up the attributes, packs body and name into one heap block and passes it
 * to pthread_create; run_thread takes the block over on the new thread, names itself and calls the
 * body. The handle lives in Native, which moves along with the StackThread, so a single object is
 * responsible for the join.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

namespace tavren::platform {
namespace {

// Linux keeps 15 bytes of a thread name (16 with the terminating NUL).
constexpr std::size_t thread_name_max_bytes = 15;

struct StartArguments {
  StackThread::Body body;
  std::string name;
};

void* run_thread(void* raw) noexcept {
  // Owning the block here destroys the body and its captures on this thread, before a join can
  // return.
  std::unique_ptr<StartArguments> arguments(static_cast<StartArguments*>(raw));
  if (!arguments->name.empty()) pthread_setname_np(pthread_self(), arguments->name.c_str());
  arguments->body();  // an exception leaves this noexcept function and ends the process
  return nullptr;
}

// RAII for the attribute object.
class ThreadAttributes {
 public:
  ThreadAttributes() { error_ = pthread_attr_init(&attributes_); }
  ~ThreadAttributes() {
    if (error_ == 0) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  int error() const { return error_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  int error_ = 0;
};

}  // namespace

struct StackThread::Native {
  pthread_t handle{};
  bool joinable = true;
};

StackThread::StackThread(std::unique_ptr<Native> native) : native_(std::move(native)) {}
StackThread::StackThread(StackThread&&) noexcept = default;

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    // Replacing native_ without this would lose the handle of a running thread; the assignment
    // therefore blocks until the old body returns.
    join();
    native_ = std::move(other.native_);
  }
  return *this;
}

StackThread::~StackThread() { join(); }

// After a move native_ is null, which makes join and the destructor of the moved-from object do
// nothing.
bool StackThread::joinable() const { return native_ && native_->joinable; }

void StackThread::join() {
  if (!joinable()) return;
  pthread_join(native_->handle, nullptr);
  native_->joinable = false;
}

std::expected<StackThread, std::error_code> StackThread::start(std::size_t stack_bytes, std::string_view name,
                                                               Body body) {
  ThreadAttributes attributes;
  if (attributes.error() != 0) return std::unexpected(std::error_code(attributes.error(), std::system_category()));
  // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so a request of 0 gets that
  // minimum.
  const std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  if (int error = pthread_attr_setstacksize(attributes.get(), size); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  auto arguments = std::make_unique<StartArguments>(
      StartArguments{std::move(body), std::string(name.substr(0, thread_name_max_bytes))});
  auto native = std::make_unique<Native>();
  // On failure no thread took the block, and arguments still frees it on return.
  if (int error = pthread_create(&native->handle, attributes.get(), run_thread, arguments.get()); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  arguments.release();  // now owned by the thread
  return StackThread(std::move(native));
}

}  // namespace tavren::platform
