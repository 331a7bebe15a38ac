// The Desktop update state file "desktop-update-state.json" (read_desktop_update_state_file).
//
// Properties: a file that does not read gives the empty state; a state that reads, stamped and
// written as every writer does, reads back as the same state.

#include "fuzz/fuzz_support.h"
#include "updates/desktop_update/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  static const fuzz::ScratchFile file(desktop_update_state_file_name);
  file.write(fuzz::input_text(data, size));

  PersistentDesktopUpdateState state = read_desktop_update_state_file(file.path());
  if (state.schema.empty()) {
    // The empty state, or a file whose schema is the empty text: nothing else may come with the
    // first.
    return 0;
  }
  stamp_desktop_update_state_schema(state);
  fuzz::check(write_desktop_update_state_file(file.path(), state).has_value(), "the state can be written");
  fuzz::check(read_desktop_update_state_file(file.path()) == state, "the state, written again, reads the same",
              serialize_desktop_update_state(state));
  return 0;
}
