// The hook proxy's own JSON reader (JsonDocument) and what it reads of a hook event: the event's
// name and the fixed decision when no daemon answers.
//
// Properties: it accepts exactly the texts that another strict reader (nlohmann's) accepts; what
// it writes reads back as the same value and writes the same text again; keeping less depth
// changes nothing about acceptance; every fallback decision is a well-formed decision.

#include "fuzz/fuzz_support.h"
#include "fuzz/hook_decision.h"
#include "hook_proxy/decision_rendering.h"
#include "hook_proxy/fallback_decision.h"
#include "hook_proxy/hook_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  using hook_proxy::JsonDocument;
  const std::string_view text = fuzz::input_text(data, size);

  const auto document = JsonDocument::parse(text);
  // nlohmann skips a byte order mark at the start, which RFC 8259 does not allow, and takes a NUL
  // byte for the end of its input: such texts are not compared.
  if (!text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos) {
    const auto accepted = fuzz::nlohmann_accepts(text);
    fuzz::check(!accepted || document.has_value() == *accepted, "accepts what a strict JSON reader accepts");
  }
  fuzz::check(JsonDocument::parse(text, {.kept_depth = 1}).has_value() == document.has_value(),
              "the depth kept does not change what is accepted");

  if (document) {
    const std::string written = document->write(document->root());
    const auto again = JsonDocument::parse(written);
    fuzz::check(again.has_value(), "what it writes it reads", written);
    fuzz::check_equal(again->write(again->root()), written, "what it writes, read again, writes the same");
    const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    fuzz::check(value.is_discarded() || nlohmann::json::parse(written) == value, "what it writes is the same value",
                written);
  }

  const std::string event_name = hook_proxy::hook_event_name(text);
  fuzz::check(event_name.empty() || document, "only an event that reads has a name", event_name);
  for (const std::string_view harness : fuzz::hook_harnesses) {
    fuzz::check_decision(hook_proxy::fallback_decision(text, harness));
  }
  return 0;
}
