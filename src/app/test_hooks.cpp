/*
 * Answers whether a test hook's environment variable is present and writes name and value lines to
 * standard error.
 */
#include "app/test_hooks.h"

#ifdef TAVREN_TEST_HOOKS

#include <cstdio>
#include <string>

#include "platform/environment.h"

namespace tavren {

bool test_hook_enabled(std::string_view variable) { return platform::environment_variable(variable).has_value(); }

void write_test_hook_line(std::string_view name, std::string_view value) {
  std::string line;
  // The 2 is for the equals sign and the line feed.
  line.reserve(name.size() + value.size() + 2);
  line += name;
  line += '=';
  line += value;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavren

#endif  // TAVREN_TEST_HOOKS
