// The page's side of the native transport: the arguments header of an invoke
// (decode_invoke_args), the events cursor (parse_events_after), the reply and the events the page
// reads (encode_invoke_reply, EventChannel).
//
// Properties: arguments that decode are a JSON object that, encoded as the page encodes it,
// decodes to the same object; so does every JSON object given as it is; a cursor that reads,
// written again, reads the same; every reply and every batch of events is JSON that carries what
// was put in.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "startup/ipc_protocol.h"

namespace {

using nlohmann::json;
using tavren::fuzz::check;
using tavren::fuzz::shown;

void check_arguments_round_trip(const json& args) {
  const std::string header = tavren::encode_invoke_args(args);
  const auto decoded = tavren::decode_invoke_args(header);
  check(decoded && *decoded == args, "arguments, encoded as the page does, decode to the same object", shown(args));
}

void check_reply(const tavren::IpcReply& reply) {
  const std::string encoded = tavren::encode_invoke_reply(reply);
  const json parsed = json::parse(encoded, nullptr, false);
  check(parsed.is_object() && parsed.contains("ok") && parsed.at("ok").is_boolean(),
        "a reply is a JSON object that says whether the call succeeded", encoded);
}

void check_events(const json& args) {
  tavren::EventChannel channel;
  const std::string name = args.contains("event") && args.at("event").is_string() ? args.at("event").get<std::string>()
                                                                                    : std::string("desktop-shell-view");
  check(channel.emit(name, args), "a JSON object can be sent as an event", shown(args));
  check(channel.emit("desktop-self-update", nullptr), "null can be sent as an event");
  const json batch = json::parse(channel.encode_events_after(0), nullptr, false);
  check(batch.is_object() && batch.at("cursor") == 2 && batch.at("events").size() == 2,
        "the events batch is JSON with the cursor and every event", shown(batch));
  check(batch.at("events").at(0).at("event") == name && batch.at("events").at(0).at("payload") == args,
        "an event reaches the page with its name and payload", shown(batch));
  const json later = json::parse(channel.encode_events_after(1), nullptr, false);
  check(later.is_object() && later.at("events").size() == 1 && later.at("events").at(0).at("seq") == 2,
        "the page gets only the events after its cursor", shown(later));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(tavren::fuzz::input_text(data, size));

  const auto decoded = tavren::decode_invoke_args(text);
  if (decoded) {
    check(decoded->is_object(), "decoded arguments are an object", shown(*decoded));
    check_arguments_round_trip(*decoded);
  }

  // The same text as the page's JSON before encoding: mutations explore JSON more easily than base64.
  const json direct = json::parse(text, nullptr, false);
  if (direct.is_object()) {
    check_arguments_round_trip(direct);
    check_events(direct);
  }
  if (!direct.is_discarded()) check_reply(tavren::IpcReply{true, direct});
  check_reply(tavren::IpcReply{false, json(std::string("x"))});
  // A value already written comes from the answer's own serializer, which writes neither a byte
  // order mark nor a NUL byte (both of which the JSON check before sending lets through).
  if (!text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string::npos) {
    check_reply(tavren::IpcReply{true, nullptr, text});
    check_reply(tavren::IpcReply{false, nullptr, text});
  }

  const auto after = tavren::parse_events_after(text);
  if (after && *after) {
    const auto again = tavren::parse_events_after("after=" + std::to_string(**after));
    check(again && *again == *after, "a cursor, written again, reads the same", text);
  }
  check(after.has_value() || !text.empty(), "no query is the first call");
  return 0;
}
