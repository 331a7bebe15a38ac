// Stands in for Windows PowerShell's Get-AuthenticodeSignature, which Wine does not have. It
// answers only the signature script of the Desktop's check, started exactly as the check starts
// PowerShell (five arguments), and only when the file to examine arrives in
// ORVEL_TAVREN_AUTHENTICODE_PATH and exists. Its answer comes from the file's own name:
//
//   <name>.signed-by=<subject>   status "Valid" and that subject
//   <name>.not-trusted           status "NotTrusted" and no subject
//   <name>.hang                  never answers
//   <name>.exit-1                status "Valid" with a subject, but exit code 1
//
// Any other call exits with 64 and prints nothing.
#include <windows.h>

#include <string>
#include <string_view>

namespace {

void write_text(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(std::wstring_view text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
  return narrow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6 || std::wstring_view(argv[1]) != L"-NoProfile" || std::wstring_view(argv[2]) != L"-ExecutionPolicy" ||
      std::wstring_view(argv[3]) != L"Bypass" || std::wstring_view(argv[4]) != L"-Command" ||
      std::wstring_view(argv[5]).find(L"Get-AuthenticodeSignature -LiteralPath $env:ORVEL_TAVREN_AUTHENTICODE_PATH") ==
          std::wstring_view::npos) {
    return 64;
  }
  wchar_t path[32768];
  const DWORD length = ::GetEnvironmentVariableW(L"ORVEL_TAVREN_AUTHENTICODE_PATH", path, 32768);
  if (length == 0 || length >= 32768 || ::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return 64;
  const std::wstring file(path, length);
  const auto marker = [&](std::wstring_view name) { return file.find(name) != std::wstring::npos; };
  if (const auto signed_by = file.find(L".signed-by="); signed_by != std::wstring::npos) {
    std::wstring subject = file.substr(signed_by + 11);
    if (const auto dot = subject.rfind(L'.'); dot != std::wstring::npos) subject.resize(dot);
    write_text("Valid\r\n" + utf8(subject) + "\r\n");
    return 0;
  }
  if (marker(L".not-trusted")) {
    write_text("NotTrusted\r\n\r\n");
    return 0;
  }
  if (marker(L".hang")) {
    ::Sleep(INFINITE);
  }
  if (marker(L".exit-1")) {
    write_text("Valid\r\nCN=Orvel Tavren Publisher\r\n");
    return 1;
  }
  return 64;
}
