#include "platform/windows/system_programs.h"

#include <windows.h>

#include <string>

namespace tavren::platform::windows {

std::filesystem::path system_program_path(std::wstring_view relative) {
  std::wstring folder(MAX_PATH, L'\0');
  UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length >= folder.size()) {
    folder.resize(length);
    length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  // Without an answer the usual place; still a full path, never a search.
  if (length == 0 || length >= folder.size()) return std::filesystem::path(L"C:\\Windows\\System32") / relative;
  folder.resize(length);
  return std::filesystem::path(folder) / relative;
}

}  // namespace tavren::platform::windows
