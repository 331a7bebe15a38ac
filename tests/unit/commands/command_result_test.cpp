/*
 * Pins the JSON that commands send back and the cache that holds the last snapshot. Results are
 * built, serialised and compared as exact text where key order matters, or parsed again where only
 * the content does. The last test shows that the cache shares no state with what goes in or comes
 * out.
 */
#include "commands/command_result.h"

#include <gtest/gtest.h>

#include "commands/responder.h"
#include "commands/snapshot_cache.h"
#include "unit/commands/command_test_support.h"

namespace tavren {
namespace {

using nlohmann::json;
using testing::AnswerLog;

DesktopSnapshot sample_snapshot(std::string message) {
  return unavailable_snapshot(std::move(message), make_default_preferences());
}

TEST(CommandResultTest, WithoutSnapshotOnlyOkAndMessage) {
  EXPECT_EQ(serialize_command_result(make_failed_command_result("Orvel Tavren could not open the dashboard.")),
            R"({"ok":false,"message":"Orvel Tavren could not open the dashboard."})");
  EXPECT_EQ(serialize_command_result(make_command_result(true, "")), R"({"ok":true,"message":""})");
}

TEST(CommandResultTest, MessagesAreEscapedAndReadBackUnchanged) {
  const std::string message = "Say \"hi\" to C:\\Users\\x\nthen\ttab \x01 and ünïcode.";
  const auto text = serialize_command_result(make_command_result(true, message));
  ASSERT_TRUE(text);
  const auto parsed = json::parse(*text);
  EXPECT_EQ(parsed.at("message"), message);
  // Two members means that the snapshot key is left out altogether, not written as null.
  EXPECT_EQ(parsed.size(), 2u);
}

TEST(CommandResultTest, SnapshotComesLastAsTheSnapshotWriterWritesIt) {
  auto result = make_command_result(true, "Repaired.");
  result.snapshot = sample_snapshot("The runtime is unavailable.");
  const auto expected_snapshot = serialize_desktop_snapshot(*result.snapshot);
  // Comparing text and not parsed JSON fixes the order of the keys and shows that the snapshot is
  // embedded byte for byte as its own writer gives it.
  EXPECT_EQ(serialize_command_result(result), R"({"ok":true,"message":"Repaired.","snapshot":)" + expected_snapshot + "}");
}

TEST(CommandResultTest, BytesThatAreNotUtf8AreReplacedNotFailed) {
  const auto text = serialize_command_result(make_failed_command_result("bad \xff byte"));
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text).at("message"), "bad \xEF\xBF\xBD byte");
}

TEST(CommandResultTest, RespondingWithAResultOrAFailureText) {
  AnswerLog log;
  auto responder = log.responder();
  respond_command_result(responder, make_command_result(true, "Saved."));
  AnswerLog failed;
  auto failed_responder = failed.responder();
  // An error text rejects the call: resolved is false and the payload is a bare JSON string. That
  // differs from a result whose ok is false, which the diagnostics tests receive as a resolved
  // call.
  respond_command_result(failed_responder, std::unexpected(std::string("No such thing.")));
  EXPECT_EQ(log.answers(), std::vector<CallAnswer>{(CallAnswer{true, R"({"ok":true,"message":"Saved."})"})});
  EXPECT_EQ(failed.answers(), std::vector<CallAnswer>{(CallAnswer{false, R"("No such thing.")"})});
}

TEST(SnapshotCacheTest, HoldsIndependentCopies) {
  SnapshotCache cache;
  EXPECT_EQ(cache.read(), std::nullopt);

  auto snapshot = sample_snapshot("first");
  // The original is changed after this call, and later a copy that was read is changed too. Both
  // must leave the cached message at "first".
  cache.store(snapshot);
  snapshot.message = "changed after storing";
  ASSERT_TRUE(cache.read());
  EXPECT_EQ(cache.read()->message, "first");

  auto copy = cache.read();
  copy->message = "changed after reading";
  EXPECT_EQ(cache.read()->message, "first");

  cache.store(sample_snapshot("second"));
  EXPECT_EQ(cache.read()->message, "second");
}

}  // namespace
}  // namespace tavren
