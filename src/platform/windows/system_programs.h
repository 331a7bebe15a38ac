#pragma once

#include <filesystem>
#include <string_view>

namespace tavren::platform::windows {

// The system folder (normally C:\Windows\System32) joined with a relative path: the programs of
// Windows are always started from there, never found through a search that looks in the
// application's folder or the current directory first.
std::filesystem::path system_program_path(std::wstring_view relative);

}  // namespace tavren::platform::windows
