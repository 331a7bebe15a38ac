#include "platform/reveal.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tavren::platform {
namespace {

struct RevealCall {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<void, RevealError>> result;
};

std::unexpected<RevealError> failure(RevealErrorKind kind, std::string detail) {
  return std::unexpected(RevealError{kind, std::move(detail)});
}

// The shell's own way: the folder opens in File Explorer with the file selected. Needs COM in a
// single-threaded apartment on the calling thread.
std::expected<void, RevealError> show_in_explorer(const std::wstring& path) {
  const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(initialized)) return failure(RevealErrorKind::service_unavailable, "COM could not be initialised");
  std::expected<void, RevealError> result;
  PIDLIST_ABSOLUTE items = nullptr;
  if (FAILED(::SHParseDisplayName(path.c_str(), nullptr, &items, 0, nullptr)) || items == nullptr) {
    result = failure(RevealErrorKind::unresolved_location, "the shell could not resolve the path");
  } else if (FAILED(::SHOpenFolderAndSelectItems(items, 0, nullptr, 0))) {
    result = failure(RevealErrorKind::rejected, "the shell refused to open the folder");
  }
  if (items != nullptr) ::CoTaskMemFree(items);
  ::CoUninitialize();
  return result;
}

}  // namespace

std::expected<void, RevealError> reveal_in_file_manager(const std::filesystem::path& file,
                                                        const RevealDeadlines& deadlines) {
  const std::wstring path = file.native();
  if (path.find(L'\0') != std::wstring::npos) {
    return failure(RevealErrorKind::invalid_path, "the path holds a NUL character");
  }
  // On a thread of its own (its own apartment), waited for at most the file manager's deadline; a
  // shell that has not answered by then is left to finish on that thread.
  auto call = std::make_shared<RevealCall>();
  std::thread([call, path] {
    auto result = show_in_explorer(path);
    std::scoped_lock lock(call->mutex);
    call->result = std::move(result);
    call->done.notify_all();
  }).detach();
  std::unique_lock lock(call->mutex);
  if (!call->done.wait_for(lock, deadlines.file_manager, [&] { return call->result.has_value(); })) {
    return failure(RevealErrorKind::rejected, "the shell did not answer in time");
  }
  return std::move(*call->result);
}

}  // namespace tavren::platform
