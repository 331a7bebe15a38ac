#include "hook_proxy/hook_proxy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace tavren::hook_proxy {
namespace {

using testing::http_reply;
using testing::LoopbackHttpServer;

std::string config_for(const std::string& home, const std::string& harness, const std::string& timeout = "6") {
  return R"({"python_executable":"/usr/bin/python3","package_root":"/opt/tavren","tavren_home":")" + home +
         R"(","cli_args":["tavren","hook","--tavren-home",")" + home + R"(","--harness",")" + harness +
         R"(","--json"],"harness":")" + harness + R"(","timeout_seconds":)" + timeout + R"(,"frozen_launcher":true})";
}

void write_private(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0600);
}

void lay_out_daemon(const testing::TempDir& home, std::uint16_t port, const std::string& host = "127.0.0.1") {
  write_private(home / "daemon-auth-token", "tok-1");
  write_private(home / "daemon-state.json", R"({"host":")" + host + R"(","port":)" + std::to_string(port) + "}");
}

const std::string pre_tool_use = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
const std::string pause_text = "Orvel Tavren paused this action because native review was unavailable.";

TEST(RunHookProxy, RejectedConfigurationGivesNothing) {
  testing::TempDir home;
  EXPECT_FALSE(run_hook_proxy("{}", pre_tool_use));
  EXPECT_FALSE(run_hook_proxy(config_for("relative", "pi"), pre_tool_use));
  EXPECT_FALSE(run_hook_proxy(config_for(home.path().string(), "pi", "0"), pre_tool_use));
}

TEST(RunHookProxy, NoDaemonFilesGivesTheFallback) {
  testing::TempDir home;
  const auto outcome = run_hook_proxy(config_for(home.path().string(), "pi"), pre_tool_use);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (HookProxyOutcome{R"({"decision":"deny","reason":")" + pause_text + R"("})", "", 2}));
}

TEST(RunHookProxy, DaemonAnswerIsRenderedForTheHarness) {
  testing::TempDir home;
  LoopbackHttpServer daemon({.bytes = http_reply(R"({"policy_action":"block","reason":"Secrets in command"})")});
  lay_out_daemon(home, daemon.port());
  const auto outcome = run_hook_proxy(config_for(home.path().string(), "kimi"), pre_tool_use);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome,
            (HookProxyOutcome{R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Secrets in command"}})",
                              "Secrets in command", 2}));
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_TRUE(daemon.requests()[0].starts_with("POST /v1/hooks/kimi HTTP/1.1\r\n"));
  EXPECT_NE(daemon.requests()[0].find("\r\nX-Tavren-Token: tok-1\r\n"), std::string::npos);
  EXPECT_TRUE(daemon.requests()[0].ends_with("\r\n\r\n" + pre_tool_use));
}

TEST(RunHookProxy, UnusableAnswersGiveTheFallback) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"array body", http_reply("[]")},
      {"string body", http_reply(R"("allow")")},
      {"invalid json", http_reply("{")},
      {"text after the object", http_reply("{} {}")},
      {"empty body", http_reply("")},
      {"refusal", http_reply(R"({"policy_action":"allow"})", "HTTP/1.1 401 Unauthorized")},
  };
  for (const Case& c : cases) {
    testing::TempDir home;
    LoopbackHttpServer daemon({.bytes = c.reply});
    lay_out_daemon(home, daemon.port());
    const auto outcome = run_hook_proxy(config_for(home.path().string(), "zcode"), pre_tool_use);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->exit_code, 2) << c.name;
    EXPECT_NE(outcome->stdout_text.find(pause_text), std::string::npos) << c.name;
    EXPECT_EQ(daemon.connection_count(), 1) << c.name;
  }
}

TEST(RunHookProxy, ForeignHostIsNeverContacted) {
  testing::TempDir home;
  LoopbackHttpServer daemon({.bytes = http_reply(R"({"continue":true})")});
  lay_out_daemon(home, daemon.port(), "127.0.0.2");
  const auto outcome = run_hook_proxy(config_for(home.path().string(), "pi"), R"({"event":"Stop"})");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stdout_text, R"({"continue":true,"hookSpecificOutput":{"hookEventName":"Stop"}})");
  EXPECT_EQ(daemon.connection_count(), 0);
}

}  // namespace
}  // namespace tavren::hook_proxy
