// Apart from the rest of utf8.cpp, so that what uses only the text helpers (the hook proxy) links no
// file-system code.
#include "base/utf8.h"

namespace tavren {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace tavren
