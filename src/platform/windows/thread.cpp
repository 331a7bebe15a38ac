#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <string>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace tavren::platform {
namespace {

struct StartArguments {
  StackThread::Body body;
  std::wstring name;
};

// SetThreadDescription exists from Windows 10 1607 on; looked up, so that older systems still run.
void name_this_thread(const std::wstring& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), name.c_str());
}

unsigned __stdcall run_thread(void* raw) noexcept {
  std::unique_ptr<StartArguments> arguments(static_cast<StartArguments*>(raw));
  if (!arguments->name.empty()) name_this_thread(arguments->name);
  arguments->body();  // an exception leaves this noexcept function and ends the process
  return 0;
}

}  // namespace

struct StackThread::Native {
  windows::UniqueHandle handle;
};

StackThread::StackThread(std::unique_ptr<Native> native) : native_(std::move(native)) {}
StackThread::StackThread(StackThread&&) noexcept = default;

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    join();
    native_ = std::move(other.native_);
  }
  return *this;
}

StackThread::~StackThread() { join(); }

bool StackThread::joinable() const { return native_ && native_->handle; }

void StackThread::join() {
  if (!joinable()) return;
  ::WaitForSingleObject(native_->handle.get(), INFINITE);
  native_->handle.reset();
}

std::expected<StackThread, std::error_code> StackThread::start(std::size_t stack_bytes, std::string_view name,
                                                               Body body) {
  auto arguments = std::make_unique<StartArguments>(
      StartArguments{std::move(body), windows::to_wide(name).value_or(std::wstring())});
  if (stack_bytes > UINT_MAX) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The size reserves the stack (committed as it grows), as the C runtime does for the main thread.
  const auto handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_thread, arguments.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  arguments.release();  // now owned by the thread
  auto native = std::make_unique<Native>();
  native->handle.reset(reinterpret_cast<HANDLE>(handle));
  return StackThread(std::move(native));
}

}  // namespace tavren::platform
