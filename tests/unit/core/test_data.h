/*
 * Reads a test's data file whole, as unchanged bytes, from the folder the build names in
 * TAVREN_CORE_TEST_DATA, and throws when it cannot be opened.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavren::testing {

// The bytes of a file under tests/unit/core/data.
inline std::string read_core_test_data(const std::string& name) {
  std::ifstream stream(std::filesystem::path(TAVREN_CORE_TEST_DATA) / name, std::ios::binary);
  if (!stream) throw std::runtime_error("missing test data " + name);
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

}  // namespace tavren::testing
