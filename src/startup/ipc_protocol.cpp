/*
 * Turns the page's requests into JSON values and native answers and events into JSON text. An
 * invoke's header passes through base64 decoding and JSON parsing, with its plain bytes wiped on
 * the way; its reply goes back in an object led by "ok". Events travel separately: emit stores
 * them as finished text under rising numbers, and the page asks for those above its last cursor.
 * One mutex guards the counter and the queue together.
 */
#include "startup/ipc_protocol.h"

#include <charconv>

#include <sodium.h>

namespace tavren {
namespace {

constexpr std::string_view not_found_prefix = "Command ";
constexpr std::string_view not_found_suffix = " not found";
constexpr std::string_view args_not_base64_text = "The command arguments are not valid base64.";
constexpr std::string_view args_not_json_text = "The command arguments are not valid JSON: ";
constexpr std::string_view args_not_object_text = "The command arguments are not a JSON object.";
constexpr std::string_view args_too_large_text = "The command arguments are too large.";
constexpr std::string_view bad_cursor_text = "The events cursor is not a number.";
constexpr std::string_view after_key = "after=";
constexpr std::string_view answer_not_json_text = "The command answer could not be written: it is not JSON.";

// Compact text. The strict handler throws on a string that is not valid UTF-8, and emit relies on
// that exception to refuse an event.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return std::string(not_found_prefix) + std::string(command) + std::string(not_found_suffix);
}

std::expected<nlohmann::json, std::string> decode_invoke_args(const std::optional<std::string>& header,
                                                              std::string* decoded) {
  if (!header) return nlohmann::json::object();
  // The limit counts base64 characters and is checked before the buffer is allocated.
  if (header->size() > ipc_args_header_limit) return std::unexpected(std::string(args_too_large_text));
  std::string own;
  std::string& bytes = decoded != nullptr ? *decoded : own;
  // Base64 text is longer than what it decodes to, so its own length is room enough: "e30=" has
  // four characters and gives the two bytes "{}".
  bytes.assign(header->size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // the end must also be compared with the header's end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), header->data(),
                        header->size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != header->data() + header->size()) {
    // A failed decode may already have written part of the plain text, so the whole buffer is
    // wiped.
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(std::string(args_not_base64_text));
  }
  bytes.resize(length);
  // Parsing without exceptions gives a discarded value on bad input, so the wipe below runs for it
  // too. A header that is present but empty ends here as invalid JSON, unlike an absent one.
  nlohmann::json args = nlohmann::json::parse(bytes, nullptr, false);
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  if (args.is_discarded()) return std::unexpected(std::string(args_not_json_text) + "parse error");
  if (!args.is_object()) return std::unexpected(std::string(args_not_object_text));
  return args;
}

// The wipe follows every result of the decode, errors included. The header stays set and keeps its
// length, now filled with zeros, so it cannot be decoded a second time.
std::expected<nlohmann::json, std::string> take_invoke_args(std::optional<std::string>& header,
                                                            std::string* decoded) {
  auto args = decode_invoke_args(header, decoded);
  if (header && !header->empty()) sodium_memzero(header->data(), header->size());
  return args;
}

std::string encode_invoke_args(const nlohmann::json& args) {
  std::string text = dump(args);
  // The length macro counts the terminating zero: "{}" needs five bytes here and keeps four,
  // "e30=".
  std::string base64(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  base64.resize(base64.size() - 1);  // the terminating zero
  return base64;
}

std::string encode_invoke_reply(const IpcReply& reply) {
  if (reply.value_json) {
    // Written by the answer's own serializer: passed on byte for byte, once it is known to be JSON.
    if (!nlohmann::json::accept(*reply.value_json)) {
      nlohmann::ordered_json failed{{"ok", false}, {"error", std::string(answer_not_json_text)}};
      return failed.dump();
    }
    // Joined as text, which is why it had to be accepted as JSON first: [1] with ok set becomes
    // {"ok":true,"value":[1]}.
    return std::string(reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + *reply.value_json + "}";
  }
  // The ordered form keeps "ok" first; the plain json type would sort "error" before it.
  nlohmann::ordered_json body;
  body["ok"] = reply.ok;
  body[reply.ok ? "value" : "error"] = reply.value;
  try {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    nlohmann::ordered_json failed{{"ok", false}, {"error", std::string("The command answer could not be written: ") + error.what()}};
    // Bad bytes are replaced here instead of thrown on, so reporting the failure cannot fail for
    // the same reason.
    return failed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::expected<std::optional<std::uint64_t>, std::string> parse_events_after(std::string_view query) {
  if (query.empty()) return std::optional<std::uint64_t>{};
  if (!query.starts_with(after_key)) return std::unexpected(std::string(bad_cursor_text));
  std::string_view digits = query.substr(after_key.size());
  std::uint64_t after = 0;
  // Unsigned from_chars takes no sign or space and reports overflow. "after=12" gives 12, while
  // "after=", "after=-1" and "after=12x" are errors.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), after);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string(bad_cursor_text));
  }
  return std::optional<std::uint64_t>{after};
}

bool is_application_initiator(std::string_view initiator) { return initiator == "tavren://localhost"; }

bool EventChannel::emit(std::string_view event, const nlohmann::json& payload) {
  std::string payload_json;
  try {
    // Both texts are written before the lock is taken, so a refused event uses up no number and
    // slow writing holds up no reader.
    payload_json = dump(payload);
    dump(nlohmann::json(std::string(event)));  // the name must be writable too
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  std::scoped_lock lock(mutex_);
  events_.push_back({++cursor_, std::string(event), std::move(payload_json)});
  while (events_.size() > ipc_events_kept) events_.pop_front();
  return true;
}

std::uint64_t EventChannel::cursor() const {
  std::scoped_lock lock(mutex_);
  return cursor_;
}

// Returns copies, usable after the lock is released. A cursor older than the queue gets what is
// left: after 300 events, 0 yields numbers 45 to 300.
std::vector<EventChannel::Event> EventChannel::events_after(std::uint64_t after) const {
  std::scoped_lock lock(mutex_);
  std::vector<Event> found;
  for (const auto& event : events_) {
    if (event.seq > after) found.push_back(event);
  }
  return found;
}

std::string EventChannel::encode_events_after(std::uint64_t after) const {
  std::uint64_t cursor;
  std::vector<Event> found;
  {
    std::scoped_lock lock(mutex_);
    // Read under the same lock as the events, so an event emitted meanwhile is above this cursor
    // and turns up in the next request.
    cursor = cursor_;
    for (const auto& event : events_) {
      if (event.seq > after) found.push_back(event);
    }
  }
  // The payloads are JSON texts already; put them in as they are.
  std::string body = "{\"cursor\":" + std::to_string(cursor) + ",\"events\":[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) body += ",";
    // The name can be written without throwing because emit has already tried it.
    body += "{\"seq\":" + std::to_string(found[i].seq) + ",\"event\":" + dump(found[i].event) +
            ",\"payload\":" + found[i].payload_json + "}";
  }
  return body + "]}";
}

}  // namespace tavren
