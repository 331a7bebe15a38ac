#include "platform/machine_identity.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace tavren::platform {
namespace {

constexpr const wchar_t* cryptography_key = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* machine_guid_value = L"MachineGuid";

}  // namespace

std::optional<std::string> machine_identity() {
  // Read from the registry itself rather than through the "reg" program: no program search, no
  // console, nothing to parse. The 64-bit view, where Windows keeps the value.
  wchar_t value[256];
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, cryptography_key, machine_guid_value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                     nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring_view text(value, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  auto identity = windows::to_utf8(text);
  if (!identity || identity->empty()) return std::nullopt;
  return identity;
}

std::optional<std::string> host_name() {
  wchar_t name[256];
  DWORD length = sizeof(name) / sizeof(name[0]);
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return std::nullopt;
  auto text = windows::to_utf8(std::wstring_view(name, length));
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace tavren::platform
