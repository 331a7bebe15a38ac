#pragma once

#include <filesystem>
#include <string_view>

namespace tavren::platform::windows {

// Appends the text to the end of the file with one write, creating the file when it is missing.
// Other processes may read, write, rename and delete the file meanwhile. A write cut short is
// cut off again unless someone appended after it. Nothing is reported: a failed append is lost.
void append_whole_line(const std::filesystem::path& file, std::string_view line);

}  // namespace tavren::platform::windows
