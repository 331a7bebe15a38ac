#include "startup/ipc_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>

#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "commands/ipc_dispatcher.h"
#include "startup/desktop_controllers.h"
#include "support/fake_application.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;

// One page call through the bridge, with what its page-side responder received.
struct BridgedCall {
  bool handled = false;
  std::future<std::optional<IpcReply>> reply;
};

BridgedCall bridge(ApplicationHandle& app, std::string command, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<std::optional<IpcReply>>>();
  BridgedCall result;
  result.reply = promise->get_future();
  IpcResponder responder([promise](std::optional<IpcReply> reply) { promise->set_value(std::move(reply)); });
  IpcCall call{std::move(command), std::move(args), &app, responder};
  result.handled = bridge_ipc_call(call);
  return result;
}

// The same call straight to the dispatcher: the text it answers with.
std::optional<CallAnswer> dispatch(ApplicationHandle& app, std::string_view command, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CallAnswer>>();
  auto answer = promise->get_future();
  if (!handle_ipc_invoke(command, std::move(args), app, Responder([promise](CallAnswer a) { promise->set_value(a); }))) {
    return std::nullopt;
  }
  return answer.get();
}

// The answer text with its time of checking left out: the two answers compared are made one after
// the other and may fall in two different seconds.
std::string without_check_time(const std::string& text) {
  static const std::regex checked_at(R"("checkedAt":"[^"]*")");
  return std::regex_replace(text, checked_at, R"("checkedAt":"")");
}

class IpcBridgeTest : public ::testing::Test {
 protected:
  IpcBridgeTest() { manage_desktop_controllers(app_, std::make_shared<CoreWarmup>()); }
  FakeApplication app_;
};

TEST_F(IpcBridgeTest, TheDispatchersAnswerTextReachesThePageUnchanged) {
  set_shell_view(app_, ShellView::diagnostics);
  struct Case {
    std::string command;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"desktop_get_shell_view", nlohmann::json::object()},
      {"desktop_set_shell_view", {{"view", "Settings"}}},            // a rejection text of the command
      {"desktop_navigate_to_dashboard", nlohmann::json::object()},    // an argument error of the dispatcher
      {"desktop_navigate_to_dashboard", {{"url", "https://example.com/"}, {"extra", 1}}},
      {"desktop_get_snapshot", nlohmann::json::object()},              // asynchronous: answered later
  };
  for (const auto& test : cases) {
    const auto expected = dispatch(app_, test.command, test.args);
    ASSERT_TRUE(expected) << test.command;
    auto call = bridge(app_, test.command, test.args);
    ASSERT_TRUE(call.handled) << test.command;
    ASSERT_EQ(call.reply.wait_for(20s), std::future_status::ready) << test.command;
    const auto reply = call.reply.get();
    ASSERT_TRUE(reply) << test.command;
    EXPECT_EQ(reply->ok, expected->resolved) << test.command;
    ASSERT_TRUE(reply->value_json) << test.command << ": delivered as the serializer wrote it";
    EXPECT_EQ(without_check_time(*reply->value_json), without_check_time(expected->json)) << test.command;
  }
  EXPECT_EQ(*bridge(app_, "desktop_get_shell_view", nlohmann::json::object()).reply.get()->value_json,
            "\"diagnostics\"");
}

TEST_F(IpcBridgeTest, ARecordKeepsTheKeyOrderOfItsSerializer) {
  // A command result starts with "ok" before "message", against the alphabetical order that a
  // re-encoded JSON object would have.
  auto call = bridge(app_, "desktop_navigate_to_dashboard", {{"url", "https://example.com/"}});
  ASSERT_TRUE(call.handled);
  const auto reply = call.reply.get();
  ASSERT_TRUE(reply && reply->value_json);
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->value_json->starts_with(R"({"ok":)")) << *reply->value_json;
}

TEST_F(IpcBridgeTest, ANameThatIsNoDesktopCommandIsLeftToTheTransport) {
  const std::string names[] = {"desktop_get_shell_view ", "Desktop_get_shell_view", "plugin:window|close", ""};
  for (const auto& name : names) {
    auto call = bridge(app_, name, nlohmann::json::object());
    EXPECT_FALSE(call.handled) << name;
    EXPECT_EQ(call.reply.wait_for(0s), std::future_status::ready) << name << ": the bridge let go of the call";
    EXPECT_EQ(call.reply.get(), std::nullopt) << name << ": unanswered, so the transport answers it";
  }
}

}  // namespace
}  // namespace tavren
