// The Core update state file "update-state.json" (read_core_update_state).
//
// Properties: a state that reads, written as the Desktop writes it, reads back the same, its
// schema included (an empty schema comes back as the format's own).

#include "fuzz/fuzz_support.h"
#include "updates/core_update/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  static const fuzz::ScratchFile file("update-state.json");
  file.write(fuzz::input_text(data, size));

  const auto state = read_core_update_state(file.path());
  if (!state) return 0;
  fuzz::check(write_core_update_state(file.path(), *state).has_value(), "the state can be written");
  PersistentUpdateState expected = *state;
  if (expected.schema.empty()) expected.schema = "orvel-tavren-core-update-state.v1";
  fuzz::check(read_core_update_state(file.path()) == expected, "the state, written again, reads the same",
              serialize_core_update_state(*state));
  return 0;
}
