/*
 * Delivers at most one answer per call by using the stored delivery function as the state: while
 * it is set the call is open, and answering empties it. Resolving, rejecting, destruction and
 * assignment over an open responder all end in the same private step, which hands a refused answer
 * to the misuse handler.
 */
#include "commands/responder.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavren {
namespace {

void report_misuse(const CallAnswer& refused) {
  std::fprintf(stderr, "programming error: a desktop command answered its call a second time (%s %.200s)\n",
               refused.resolved ? "resolve" : "reject", refused.json.c_str());
#ifndef NDEBUG
  std::abort();
#endif
}

std::atomic<ResponderMisuseHandler> misuse_handler{&report_misuse};

std::string json_string(std::string_view text) {
  // Bytes that are not UTF-8 are replaced instead of throwing, so such a rejection text still
  // reaches the page.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void set_responder_misuse_handler(ResponderMisuseHandler handler) {
  misuse_handler.store(handler != nullptr ? handler : &report_misuse);
}

// A moved-from std::function may still hold a target, so the source is emptied explicitly.
Responder::Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (deliver_) answer({false, json_string(unanswered_call_text)});
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (!deliver_) return;
  try {
    answer({false, json_string(unanswered_call_text)});
  } catch (...) {
    // A destructor must not throw; the framework's delivery failed and there is no one to tell.
  }
}

void Responder::resolve(const nlohmann::ordered_json& value) {
  std::string json;
  try {
    json = value.dump();
  } catch (const nlohmann::json::exception& error) {
    reject(error.what());
    return;
  }
  answer({true, std::move(json)});
}

void Responder::resolve_serialized(std::string json) { answer({true, std::move(json)}); }

void Responder::reject(std::string_view text) { answer({false, json_string(text)}); }

void Responder::answer(CallAnswer answer) {
  if (!deliver_) {
    misuse_handler.load()(answer);
    return;
  }
  // Emptied before the call, so a delivery that throws or comes back here cannot answer twice.
  auto deliver = std::exchange(deliver_, nullptr);
  deliver(std::move(answer));
}

}  // namespace tavren
