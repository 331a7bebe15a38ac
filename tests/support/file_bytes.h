#pragma once

// A whole file's bytes, read or (re)written at once, for tests that lay out or check files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pieces of a text of NUL-terminated pieces (an argument vector as a stand-in program records
// it).
inline std::vector<std::string> nul_terminated_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    pieces.push_back(text.substr(start, end - start));
  }
  return pieces;
}

// Replaces the file's content, creating its folder first.
inline void write_file_bytes(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace tavren::testing
