#pragma once

// The Windows form of an argument vector: one command-line text that the child's C runtime (and
// CommandLineToArgvW) splits back into the same arguments.

#include <span>
#include <string>
#include <string_view>

namespace tavren::platform::windows {

// One argument as the usual Windows rules read it back: left as it is when it is not empty and
// holds no blank, tab, line break or quotation mark; otherwise in quotation marks, each quotation
// mark preceded by a backslash and each run of backslashes before a quotation mark (or the
// closing one) doubled.
std::wstring quote_argument(std::wstring_view argument);

// The program in quotation marks (the rules read the program's own item without escapes), then
// each argument quoted, separated by single blanks.
std::wstring build_command_line(std::wstring_view program, std::span<const std::wstring> arguments);

}  // namespace tavren::platform::windows
