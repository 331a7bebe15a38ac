/*
 * Joins a program and its arguments into one command line; quote_argument holds back each run of
 * backslashes until the next character shows whether the run must be doubled.
 */
#include "platform/windows/command_line.h"

namespace tavren::platform::windows {

std::wstring quote_argument(std::wstring_view argument) {
  // An empty argument must go on to be quoted, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted;
  quoted.reserve(argument.size() + 2);
  quoted.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // For a\"b one backslash is held, so 1 * 2 + 1 = 3 are written before the quotation mark.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quotation mark would escape it: double them.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring build_command_line(std::wstring_view program, std::span<const std::wstring> arguments) {
  std::wstring line;
  line.push_back(L'"');
  line.append(program);
  line.push_back(L'"');
  for (const auto& argument : arguments) {
    line.push_back(L' ');
    line.append(quote_argument(argument));
  }
  return line;
}

}  // namespace tavren::platform::windows
