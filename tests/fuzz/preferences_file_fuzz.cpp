// The preferences file "desktop-preferences.json": its text reader (parse_stored_preferences) and
// the same read through the file (load_preferences_file).
//
// Properties: the file gives what its text gives; preferences that read, saved as the Desktop
// saves them, read back as the same preferences under the current schema.

#include "core/preferences.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  static const fuzz::ScratchFile file(preferences_file_name);
  const std::string_view text = fuzz::input_text(data, size);

  const auto stored = parse_stored_preferences(text);
  file.write(text);
  const auto loaded = load_preferences_file(file.path());
  fuzz::check(loaded.has_value() == stored.has_value() && (!stored || *loaded == *stored),
              "the file gives what its text gives");
  if (!stored) {
    fuzz::check(!stored.error().empty(), "a refused file says why");
    return 0;
  }

  fuzz::check(save_preferences_file(file.path(), stored->preferences).has_value(), "the preferences can be saved");
  const auto again = load_preferences_file(file.path());
  fuzz::check(again && again->schema == std::string(preferences_schema) && again->preferences == stored->preferences,
              "saved preferences read back the same", serialize_stored_preferences(stored->preferences));
  return 0;
}
