// The managed Core runtime's pointer file "current.json" (read_managed_core_pointer).
//
// Properties: a refused pointer is the invalid-pointer error; a pointer that is accepted names
// its executable under the versions folder and, written again as the Desktop writes it, reads as
// the same pointer.

#include "fuzz/fuzz_support.h"
#include "updates/core_update/managed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  static const fuzz::ScratchFile file("current.json");
  file.write(fuzz::input_text(data, size));

  const auto pointer = read_managed_core_pointer(file.path());
  if (!pointer) {
    fuzz::check(pointer.error().kind == CoreUpdateErrorKind::invalid_manifest, "a refused pointer is invalid");
    return 0;
  }
  if (!*pointer) return 0;
  const ManagedCorePointer& read = **pointer;
  // "versions/<one folder>/<executable>", the folder neither "." nor "..": nothing outside the runtime.
  const std::string_view path = read.relative_path;
  const auto first = path.find('/');
  const auto second = path.find('/', first + 1);
  const std::string_view folder = path.substr(first + 1, second - first - 1);
  fuzz::check(path.substr(0, first) == "versions" && second != std::string_view::npos &&
                  path.find('/', second + 1) == std::string_view::npos && path.find('\\') == std::string_view::npos &&
                  !folder.empty() && folder != "." && folder != "..",
              "an accepted pointer names an executable under the versions folder", path);

  fuzz::check(write_managed_core_pointer(file.path(), read).has_value(), "the pointer can be written");
  const auto again = read_managed_core_pointer(file.path());
  fuzz::check(again && *again && **again == read, "the pointer, written again, reads the same",
              serialize_managed_core_pointer(read));
  return 0;
}
