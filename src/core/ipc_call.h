#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavren {

class ApplicationHandle;

// The answer to one page call: a value, or a rejection carrying a JSON value (a text for every
// "desktop_" command).
struct IpcReply {
  bool ok = true;
  nlohmann::json value;
  // The value as JSON text already written by its own serializer; when set it reaches the page as
  // it stands (key order included) in place of `value`.
  std::optional<std::string> value_json = std::nullopt;
};

// Answers one page call. Copies share one call: the first answer is delivered and later ones are
// ignored; when the last copy goes away unanswered, the call fails. Callable from any thread.
class IpcResponder {
 public:
  // Gets the answer once, or none when the call was dropped unanswered.
  using Deliver = std::function<void(std::optional<IpcReply>)>;

  explicit IpcResponder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void resolve(nlohmann::json value) const { answer(IpcReply{true, std::move(value)}); }
  // Rejects with a text (what every "desktop_" command and the framework reject with).
  void reject(std::string text) const { answer(IpcReply{false, nlohmann::json(std::move(text))}); }
  // Rejects with any JSON value.
  void reject_with(nlohmann::json error) const { answer(IpcReply{false, std::move(error)}); }
  // Answers with JSON text that is delivered unchanged: resolved with it, or rejected with it.
  void answer_json(bool ok, std::string json) const { answer(IpcReply{ok, nullptr, std::move(json)}); }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    explicit State(Deliver deliver) : deliver(std::move(deliver)) {}
    ~State() {
      if (!answered.exchange(true) && deliver) deliver(std::nullopt);
    }
    std::atomic<bool> answered{false};
    Deliver deliver;
  };

  void answer(IpcReply reply) const {
    if (state_->answered.exchange(true)) return;
    if (state_->deliver) state_->deliver(std::move(reply));
  }

  std::shared_ptr<State> state_;
};

// One call of the application's page: the command name as sent, its arguments (a JSON object),
// the application it reached and the responder.
struct IpcCall {
  std::string command;
  nlohmann::json args;
  ApplicationHandle* app = nullptr;
  IpcResponder responder;
};

// Takes a page call; false when it does not know the command (the call is then rejected with
// "Command <name> not found"). A handler that takes the call answers it exactly once, now or later.
using IpcCommandHandler = std::function<bool(IpcCall&)>;

}  // namespace tavren
