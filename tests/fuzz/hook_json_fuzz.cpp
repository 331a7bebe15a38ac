// The hook proxy's own JSON reader (JsonDocument) and what it reads of a hook event: the event's
// name and the fixed decision when no daemon answers.
//
// Properties: it accepts exactly the texts that another strict reader (nlohmann's) accepts; what
// it writes reads back as the same value and writes the same text again; keeping less depth
// changes nothing about acceptance; every fallback decision is a well-formed decision.

#include <optional>

#include "fuzz/fuzz_support.h"
#include "fuzz/hook_decision.h"
#include "hook_proxy/decision_rendering.h"
#include "hook_proxy/fallback_decision.h"
#include "hook_proxy/hook_json.h"

namespace {

// nlohmann's reader as a plain acceptor, which keeps the code of the error that stopped it.
class Acceptor : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
    error_id = error.id;
    return false;
  }
  int error_id = 0;
};

// Whether nlohmann's reader takes the text as JSON; none when it stops at a number beyond a
// double's range ("number overflow"), which it refuses where the proxy's reader keeps every
// number as its text.
std::optional<bool> accepted_by_nlohmann(std::string_view text) {
  Acceptor acceptor;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &acceptor)) return true;
  if (acceptor.error_id == 406) return std::nullopt;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  using hook_proxy::JsonDocument;
  const std::string_view text = fuzz::input_text(data, size);

  const auto document = JsonDocument::parse(text);
  // nlohmann skips a byte order mark at the start, which RFC 8259 does not allow, and takes a NUL
  // byte for the end of its input: such texts are not compared.
  if (!text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos) {
    const auto accepted = accepted_by_nlohmann(text);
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
