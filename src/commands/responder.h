#pragma once

// The answer side of one page call.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavren {

// The answer of a call as compact JSON text: the value of a resolved call (a record, a JSON
// string, null), or the JSON string of a rejection text.
struct CallAnswer {
  bool resolved = false;
  std::string json;

  bool operator==(const CallAnswer&) const = default;
};

// The rejection of a call whose responder went away unanswered.
inline constexpr std::string_view unanswered_call_text = "The desktop command ended without an answer.";

// Answers one call exactly once. Move-only: whoever holds it owns the answer. Dropping it
// unanswered rejects the call with `unanswered_call_text`, so the page never waits for nothing.
// A second answer (or one through a moved-from responder) is a programming error: it is not
// delivered and goes to the misuse handler.
class Responder {
 public:
  using Deliver = std::function<void(CallAnswer)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Resolves with the value written as compact JSON. When it cannot be written (text that is
  // not UTF-8), the call is rejected with the writer's error instead.
  void resolve(const nlohmann::ordered_json& value);
  // Resolves with JSON text already written by a record's own serializer.
  void resolve_serialized(std::string json);
  // Rejects with a text, delivered as a JSON string.
  void reject(std::string_view text);

  // True once answered (and for a moved-from responder, which can no longer answer).
  bool answered() const { return !deliver_; }

 private:
  void answer(CallAnswer answer);
  Deliver deliver_;
};

// Told of every answer that a responder refused (the call was answered already). The default
// writes the misuse to standard error and, in builds with assertions, aborts. Tests install
// their own to fail the test. Not meant to be changed while calls are answered.
using ResponderMisuseHandler = void (*)(const CallAnswer& refused);
void set_responder_misuse_handler(ResponderMisuseHandler handler);

}  // namespace tavren
