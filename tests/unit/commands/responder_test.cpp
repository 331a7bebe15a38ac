/*
 * Checks that a call gets exactly one answer, whatever happens to its responder. The first resolve
 * or reject counts, and later ones are refused and leave the log unchanged. Dropping or
 * overwriting an unanswered responder rejects its call, and a move carries the right to answer
 * along. Values reach the log as JSON text.
 */
#include "commands/responder.h"

#include <gtest/gtest.h>

#include "unit/commands/command_test_support.h"

namespace tavren {
namespace {

using nlohmann::json;
using testing::AnswerLog;

class ResponderTest : public testing::ResponderMisuseGuard {};

TEST_F(ResponderTest, AnswersOnceAndRefusesASecondAnswer) {
  AnswerLog log;
  {
    auto responder = log.responder();
    EXPECT_FALSE(responder.answered());
    // The ordered type keeps "b" before "a"; plain json would sort the keys, and the text is
    // compared as it stands.
    responder.resolve(nlohmann::ordered_json{{"b", 1}, {"a", 2}});
    EXPECT_TRUE(responder.answered());
    responder.reject("too late");
    responder.resolve_serialized("null");
  }
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(), (CallAnswer{true, R"({"b":1,"a":2})"}));
  // The late reject and the late resolve_serialized make two.
  expected_refusals = 2;
}

TEST_F(ResponderTest, ADroppedResponderRejectsTheCall) {
  // The inner braces end the responder's life before the log is read.
  AnswerLog log;
  { auto responder = log.responder(); }
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(), (CallAnswer{false, json(std::string(unanswered_call_text)).dump()}));
}

TEST_F(ResponderTest, MovingHandsOverTheOneAnswer) {
  AnswerLog log;
  auto first = log.responder();
  Responder second = std::move(first);
  EXPECT_TRUE(first.answered()) << "a moved-from responder can no longer answer";
  first.reject("from the moved-from one");
  expected_refusals = 1;
  second.reject("Only this one.");
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(), (CallAnswer{false, R"("Only this one.")"}));

  AnswerLog overwritten;
  AnswerLog kept;
  auto target = overwritten.responder();
  // Move assignment ends the call that target held, so overwritten gets its rejection here, before
  // kept is answered.
  target = kept.responder();
  ASSERT_EQ(overwritten.answers().size(), 1u) << "the replaced call is not left waiting";
  EXPECT_FALSE(overwritten.answers().front().resolved);
  target.resolve(nullptr);
  EXPECT_EQ(kept.answers(), std::vector<CallAnswer>{(CallAnswer{true, "null"})});
}

TEST_F(ResponderTest, TextsAreJsonStrings) {
  AnswerLog log;
  log.responder().reject("A \"quoted\" \\ path\nand a new line.");
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(json::parse(log.answers().front().json), "A \"quoted\" \\ path\nand a new line.");
}

TEST_F(ResponderTest, AValueThatCannotBeWrittenIsRejectedWithTheWritersError) {
  AnswerLog log;
  // The byte 0xff never occurs in UTF-8, so writing the value fails and the call is rejected
  // instead.
  log.responder().resolve(nlohmann::ordered_json("\xff\xfe not UTF-8"));
  ASSERT_EQ(log.answers().size(), 1u);
  const auto answer = log.answers().front();
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(json::parse(answer.json).get<std::string>().find("UTF-8"), std::string::npos) << answer.json;
}

}  // namespace
}  // namespace tavren
