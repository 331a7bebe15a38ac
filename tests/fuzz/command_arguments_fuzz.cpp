// The argument reading of every "desktop_" command (each body stopped once it has read its
// arguments) and the typed argument readers themselves, with the page's arguments object as the
// input.
//
// Properties: for every command, either the arguments are read and nothing is answered, or the
// call is rejected once with a sentence that names the command; with no controllers managed, a
// command that reads one is refused. What a reader reads is what the object holds (texts as they
// are, a missing or null optional text as none, the whole number exactly); preferences that are
// read, written again as the page sends them, read the same; after a refusal every read gives
// none and the call stays answered once.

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

// A call whose answers are counted.
struct CountedCall {
  CountedCall(std::string_view command, const json& args, tavren::testing::FakeApplication& app,
              const tavren::CommandRuntime& runtime)
      : call{command, args, app,
             tavren::Responder([answers = answers](tavren::CallAnswer answer) {
               ++answers->count;
               answers->last = std::move(answer);
             }),
             runtime} {}
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  tavren::CommandCall call;
};

// The text a read argument must hold: a string under the key, none for a missing or null one.
std::optional<std::string> text_under(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void check_refusal(const Answers& answers, std::string_view command, const json& args) {
  check(answers.count == 1, "a refused call is answered once", shown(args));
  check(!answers.last.resolved, "a refused call is rejected", answers.last.json);
  check(answers.last.json.find(std::string(command)) != std::string::npos, "a refusal names the command",
        answers.last.json);
}

// Runs the command's body up to the end of its argument reading; gives the refusal, or none when
// the arguments were read.
std::optional<std::string> read_for(const tavren::CommandDefinition& command, const json& args,
                                    tavren::testing::FakeApplication& app, const tavren::CommandRuntime& runtime) {
  bool read = false;
  std::shared_ptr<Answers> answers;
  {
    CountedCall counted(command.name, args, app, runtime);
    answers = counted.answers;
    counted.call.stop_after_arguments = true;
    command.body(counted.call);
    read = counted.call.arguments_read;
    check(read != counted.call.responder.answered(), "a call is either read or answered", shown(args));
    if (read) counted.call.responder.reject("read");  // answered here, so that dropping it is quiet
  }
  check(answers->count == 1, "a call is answered once", shown(args));
  if (read) return std::nullopt;
  check_refusal(*answers, command.name, args);
  return answers->last.json;
}

// The readers on their own: each key with each reader, as a body would read it.
void check_readers(const json& args, tavren::testing::FakeApplication& app, const tavren::CommandRuntime& runtime) {
  static constexpr std::string_view command = "desktop_fuzz_readers";
  for (const std::string_view key : {"url", "view", "password", "totpCode", "reason", "status", "elapsedMs"}) {
    {
      CountedCall counted(command, args, app, runtime);
      tavren::ArgumentReader read(counted.call);
      const auto text = read.optional_text(key);
      if (read.ok()) {
        check(text == text_under(args, key), "an optional text is the text under its key, or none", shown(args));
        counted.call.responder.reject("read");
      }
    }
    {
      CountedCall counted(command, args, app, runtime);
      tavren::ArgumentReader read(counted.call);
      const auto text = read.text(key);
      const auto after = read.text(key);
      if (read.ok()) {
        check(text && text == text_under(args, key), "a text is the text under its key", shown(args));
        counted.call.responder.reject("read");
      } else {
        check(!text && !after, "a refused text gives none, and so does every read after it", shown(args));
        check_refusal(*counted.answers, command, args);
      }
    }
  }
  {
    CountedCall counted(command, args, app, runtime);
    tavren::ArgumentReader read(counted.call);
    const auto number = read.whole_number("elapsedMs");
    if (read.ok()) {
      check(args.at("elapsedMs") == *number, "the whole number is read exactly", shown(args));
      counted.call.responder.reject("read");
    } else {
      check_refusal(*counted.answers, command, args);
    }
  }
  {
    CountedCall counted(command, args, app, runtime);
    tavren::ArgumentReader read(counted.call);
    const auto preferences = read.preferences("preferences");
    if (read.ok()) {
      const json sent = tavren::desktop_preferences_to_json(*preferences);
      const auto again = tavren::desktop_preferences_from_json(sent);
      check(again && *again == *preferences, "preferences, sent again, read the same", shown(sent));
      counted.call.responder.reject("read");
    } else {
      check_refusal(*counted.answers, command, args);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Applications applications;
  const json args = json::parse(tavren::fuzz::input_text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  for (const auto& command : tavren::ipc_commands()) {
    const auto managed = read_for(command, args, applications.managed, applications.runtime);
    const auto bare = read_for(command, args, applications.bare, applications.runtime);
    if (managed) {
      check(managed->find("is not managed") == std::string::npos, "a managed controller is found", *managed);
    }
    check(bare.has_value() || !managed.has_value(), "controllers never make a call fail", std::string(command.name));
    if (bare && !managed) {
      check(bare->find("is not managed") != std::string::npos,
            "without its controllers a call that reads is refused for a controller", *bare);
    }
  }
  check_readers(args, applications.bare, applications.runtime);
  return 0;
}
