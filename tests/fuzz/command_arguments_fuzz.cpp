// The argument reader of every "desktop_" command (read_command_arguments over each command's
// declared arguments), with the page's arguments object as the input.
//
// Properties: for every command, either the arguments are read and nothing is answered, or the
// call is rejected once with a sentence that names the command; what was read is what the object
// holds (texts as they are, a missing or null optional text as none, the whole number exactly);
// preferences that are read, written again as the page sends them, read the same; with no
// controllers managed, a command that needs one is refused.

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/startup_warmup.h"
#include "commands/command_arguments.h"
#include "commands/command_runtime.h"
#include "commands/ipc_dispatcher.h"
#include "core/preferences.h"
#include "fuzz/fuzz_support.h"
#include "startup/desktop_controllers.h"
#include "support/fake_application.h"

namespace {

using nlohmann::json;
using tavren::fuzz::check;
using tavren::fuzz::shown;

struct Answers {
  int count = 0;
  tavren::CallAnswer last;
};

// One application with every controller managed and one with none, made once.
struct Applications {
  Applications() { tavren::manage_desktop_controllers(managed, std::make_shared<tavren::CoreWarmup>()); }
  tavren::testing::FakeApplication managed;
  tavren::testing::FakeApplication bare;
  asio::io_context context;
  tavren::CommandRuntime runtime{context.get_executor(), context.get_executor()};
};

// The text a read argument must hold: a string under the key, none for a missing or null one.
std::optional<std::string> text_under(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void check_read(const tavren::CommandDefinition& command, const json& args, const tavren::CommandArguments& read) {
  for (const auto& argument : command.arguments) {
    using enum tavren::ArgumentKind;
    if (argument.kind != text && argument.kind != optional_text) continue;
    const std::optional<std::string>* slot = argument.key == "url"        ? &read.url
                                             : argument.key == "view"     ? &read.view
                                             : argument.key == "password" ? &read.password
                                             : argument.key == "totpCode" ? &read.totp_code
                                             : argument.key == "reason"   ? &read.reason
                                                                          : &read.status;
    check(*slot == text_under(args, argument.key), "a text argument is the text under its key", shown(args));
  }
  if (read.elapsed_ms) check(args.at("elapsedMs") == *read.elapsed_ms, "the whole number is read exactly", shown(args));
  if (read.preferences) {
    const json sent = tavren::desktop_preferences_to_json(*read.preferences);
    const auto again = tavren::desktop_preferences_from_json(sent);
    check(again && *again == *read.preferences, "preferences, sent again, read the same", shown(sent));
  }
}

bool needs_controller(const tavren::CommandDefinition& command) {
  for (const auto& argument : command.arguments) {
    if (argument.kind == tavren::ArgumentKind::controller) return true;
  }
  return false;
}

void read_for(const tavren::CommandDefinition& command, const json& args, tavren::testing::FakeApplication& app,
              const tavren::CommandRuntime& runtime, bool managed) {
  auto answers = std::make_shared<Answers>();
  std::optional<tavren::CommandArguments> read;
  {
    tavren::CommandCall call{command.name, args, app,
                             tavren::Responder([answers](tavren::CallAnswer answer) {
                               ++answers->count;
                               answers->last = std::move(answer);
                             }),
                             runtime};
    read = tavren::read_command_arguments(call, command.arguments);
    check(read.has_value() != call.responder.answered(), "a call is either read or answered", shown(args));
    if (read) call.responder.reject("read");  // answered here, so that dropping it is quiet
  }
  check(answers->count == 1, "a call is answered once", shown(args));
  if (!read) {
    check(!answers->last.resolved, "a refused call is rejected", answers->last.json);
    check(answers->last.json.find(std::string(command.name)) != std::string::npos, "a refusal names the command",
          answers->last.json);
    return;
  }
  check(managed || !needs_controller(command), "a controller that is not managed refuses the call",
        std::string(command.name));
  check_read(command, args, *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Applications applications;
  const json args = json::parse(tavren::fuzz::input_text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  for (const auto& command : tavren::ipc_commands()) {
    read_for(command, args, applications.managed, applications.runtime, true);
    read_for(command, args, applications.bare, applications.runtime, false);
  }
  if (args.is_object() && args.contains("preferences")) {
    if (const auto preferences = tavren::desktop_preferences_from_json(args.at("preferences"))) {
      const auto again = tavren::desktop_preferences_from_json(tavren::desktop_preferences_to_json(*preferences));
      check(again && *again == *preferences, "preferences, sent again, read the same");
    }
  }
  return 0;
}
