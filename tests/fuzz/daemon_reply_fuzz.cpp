// The Core daemon's reply to a hook event, from the bytes on the socket to the decision printed
// for each harness: parse_hook_response, JsonDocument and render_daemon_answer.
//
// Properties: a body that is accepted, sent again in a plain reply with and without its length,
// is accepted as the same body; a body that is a JSON object gives a well-formed decision for every
// harness and every kind of event.

#include <array>

#include "fuzz/fuzz_support.h"
#include "fuzz/hook_decision.h"
#include "hook_proxy/hook_exchange.h"

namespace {

constexpr std::array<std::string_view, 7> event_names = {
    "PreToolUse", "PostToolUse", "UserPromptSubmit", "PermissionRequest", "Stop", "", "permission-request-v2"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  const auto body = hook_proxy::parse_hook_response(fuzz::input_text(data, size));
  if (!body) return 0;
  fuzz::check(body->size() <= hook_proxy::max_hook_reply_body_bytes, "an accepted body fits its bound");

  for (const std::string& reply :
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
            "\r\n\r\n" + *body,
        "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + *body}) {
    fuzz::check(hook_proxy::parse_hook_response(reply) == body, "the body, sent again, is the same body", reply);
  }

  const auto answer = hook_proxy::JsonDocument::parse(*body);
  if (!answer || !answer->is(answer->root(), hook_proxy::JsonKind::object)) return 0;
  for (const std::string_view harness : fuzz::hook_harnesses) {
    for (const std::string_view event_name : event_names) {
      fuzz::check_decision(hook_proxy::render_daemon_answer(*answer, harness, event_name));
    }
  }
  return 0;
}
