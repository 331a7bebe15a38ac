/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable UTF-8. Each
 * conversion calls the system twice, first to measure and then to fill a string of exactly that
 * length.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

namespace tavren::platform::windows {

std::optional<std::wstring> to_wide(std::string_view text) {
  // The system call treats a length of zero as an error, so empty text is answered here as a
  // success.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // With an explicit size the count includes no terminating NUL: the two bytes of "é" give a
  // length of 1.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) != length) {
    return std::nullopt;
  }
  return wide;
}

namespace {

// The flags decide how an unpaired surrogate is met: WC_ERR_INVALID_CHARS makes the call fail, 0
// lets it substitute.
std::optional<std::string> convert_to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), size, narrow.data(), length, nullptr, nullptr) != length) {
    return std::nullopt;
  }
  return narrow;
}

}  // namespace

std::optional<std::string> to_utf8(std::wstring_view text) { return convert_to_utf8(text, WC_ERR_INVALID_CHARS); }

std::string to_utf8_lossy(std::wstring_view text) { return convert_to_utf8(text, 0).value_or(std::string()); }

std::string system_message(unsigned long error) {
  wchar_t* buffer = nullptr;
  // Placeholders such as %1 stay in the text, since there are no arguments to fill them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The system allocated the buffer, so the text is copied out before LocalFree releases it.
  std::wstring text;
  if (length > 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(error);
  return to_utf8_lossy(text);
}

}  // namespace tavren::platform::windows
