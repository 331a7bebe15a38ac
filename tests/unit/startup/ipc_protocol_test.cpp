/*
 * Pins down the text exchanged with the page: base64 arguments coming in, JSON replies going out,
 * and numbered events read back by cursor. The parsing tests run tables of accepted and refused
 * inputs through one function each and put the row's name or input in the failure message. The
 * channel tests start from a fresh EventChannel, and the sequence numbers they expect follow from
 * how many earlier emits succeeded.
 */
#include "startup/ipc_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavren {
namespace {

// An absent header means no arguments and gives an empty object, while a header that is present
// but empty is refused. Padding is required too: "e30=" is accepted and the same text without its
// "=" is not.
TEST(IpcProtocol, InvokeArgumentsAreABase64JsonObject) {
  struct Case {
    std::string_view name;
    std::optional<std::string> header;
    bool valid;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"no header", std::nullopt, true, nlohmann::json::object()},
      {"object", encode_invoke_args({{"url", "http://127.0.0.1:9/"}, {"n", 1}}), true, {{"url", "http://127.0.0.1:9/"}, {"n", 1}}},
      {"unicode", encode_invoke_args({{"text", "h\u00e9llo \u2713"}}), true, {{"text", "h\u00e9llo \u2713"}}},
      {"empty object", "e30=", true, nlohmann::json::object()},
      {"not base64", "!!", false, {}},
      {"url-safe alphabet", "eyJhIjoi-_8ifQ==", false, {}},
      {"missing padding", "e30", false, {}},
      {"array", encode_invoke_args(nlohmann::json::array({1})), false, {}},
      {"string", encode_invoke_args("text"), false, {}},
      {"not JSON", "bm90IGpzb24=", false, {}},
      {"empty header", "", false, {}},
  };
  for (const auto& c : cases) {
    auto args = decode_invoke_args(c.header);
    EXPECT_EQ(args.has_value(), c.valid) << c.name;
    // Refused rows carry only a placeholder in args, and a wrong verdict has already failed above,
    // so the values are compared only when both sides agree there is one.
    if (args && c.valid) {
      EXPECT_EQ(*args, c.args) << c.name;
    }
  }
}

// The wipe has to happen on every way out: after success, after JSON of the wrong type, after text
// that does not parse and after base64 that does not decode.
TEST(IpcProtocol, TakingArgumentsWipesTheHeaderAndTheDecodedBytes) {
  // Also true for an empty string, so the size checks below are needed to tell overwritten text
  // from text that was merely cleared.
  const auto all_zero = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
  };
  struct Case {
    std::string_view name;
    std::string header;
    bool valid;
  };
  const nlohmann::json proof = {{"password", "correct horse battery"}, {"totpCode", nullptr}};
  const Case cases[] = {
      {"a proof", encode_invoke_args(proof), true},
      {"JSON that is not an object", encode_invoke_args(nlohmann::json::array({"correct horse battery"})), false},
      {"text that is not JSON", "bm90IGpzb24=", false},
      {"not base64", "!!correct horse", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the call overwrites its argument; c.header keeps the original length to
    // compare with.
    std::optional<std::string> header = c.header;
    std::string decoded;
    const auto args = take_invoke_args(header, &decoded);
    ASSERT_EQ(args.has_value(), c.valid);
    if (args) {
      EXPECT_EQ(*args, proof);
      // The buffer still has the length of the JSON text, which shows that it held the arguments
      // before it was zeroed.
      EXPECT_EQ(decoded.size(), proof.dump().size());
    }
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->size(), c.header.size());
    EXPECT_TRUE(all_zero(*header)) << "the header's text is left in memory";
    EXPECT_TRUE(all_zero(decoded)) << "the decoded arguments are left in memory";
  }
}

TEST(IpcProtocol, RepliesAndNotFoundTexts) {
  EXPECT_EQ(encode_invoke_reply({true, {{"status", "ready"}}}), R"({"ok":true,"value":{"status":"ready"}})");
  EXPECT_EQ(encode_invoke_reply({true, nullptr}), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_invoke_reply({false, "No Desktop update is ready to install."}),
            R"({"ok":false,"error":"No Desktop update is ready to install."})");
  // The byte 0xFF never occurs in UTF-8, so the JSON library cannot write this string. The encoder
  // must still return parseable JSON, now with ok false although the reply said true.
  auto broken = nlohmann::json::parse(encode_invoke_reply({true, std::string("\xFF")}));
  EXPECT_EQ(broken["ok"], false) << "an answer that cannot be written is a rejection, not a broken reply";
  // The name is quoted untrimmed: its own trailing space plus the one in the sentence make two.
  EXPECT_EQ(command_not_found_text("desktop_get_snapshot "), "Command desktop_get_snapshot  not found");
}

TEST(IpcProtocol, AnswerTextWrittenByItsSerializerIsPassedOnByteForByte) {
  // With the third member set, that text becomes the value and the null in the second is ignored.
  IpcReply record{true, nullptr, R"({"ok":false,"message":"Not yet."})"};
  EXPECT_EQ(encode_invoke_reply(record), R"({"ok":true,"value":{"ok":false,"message":"Not yet."}})")
      << "the record's own key order, not the alphabetical one";
  IpcReply rejection{false, nullptr, R"("The Core is busy.")"};
  EXPECT_EQ(encode_invoke_reply(rejection), R"({"ok":false,"error":"The Core is busy."})");
  // Pasting this text in unchecked would give {"ok":true,"value":{"ok":}, which the page could not
  // parse.
  IpcReply broken{true, nullptr, R"({"ok":)"};
  const auto answer = nlohmann::json::parse(encode_invoke_reply(broken));
  EXPECT_EQ(answer["ok"], false) << "text that is not JSON never reaches the page";
  EXPECT_TRUE(answer["error"].is_string());
}

// The result is an optional inside an optional: the outer one says whether the query is valid, the
// inner one holds the cursor and is empty when the query names none.
TEST(IpcProtocol, EventsCursorIsAfterEqualsDecimal) {
  struct Case {
    std::string_view query;
    bool valid;
    std::optional<std::uint64_t> after;
  };
  // The last row has twenty digits and lies above 18446744073709551615, the largest 64-bit value,
  // so it must be refused rather than wrapped around.
  const Case cases[] = {{"", true, std::nullopt}, {"after=0", true, 0},      {"after=42", true, 42},
                        {"after=", false, {}},    {"after=-1", false, {}},   {"after=1x", false, {}},
                        {"before=1", false, {}},  {"after=99999999999999999999", false, {}}};
  for (const auto& c : cases) {
    auto after = parse_events_after(c.query);
    EXPECT_EQ(after.has_value(), c.valid) << c.query;
    if (after && c.valid) {
      EXPECT_EQ(*after, c.after) << c.query;
    }
  }
}

TEST(IpcProtocol, OnlyTheApplicationOriginInitiates) {
  struct Case {
    std::string_view initiator;
    bool accepted;
  };
  // The match is exact, including case. A prefix test would wrongly accept the rows that go on
  // with ":1", "/" or ".evil".
  const Case cases[] = {{"tavren://localhost", true},        {"", false},
                        {"http://127.0.0.1:4242", false},     {"tavren://localhost:1", false},
                        {"tavren://localhost/", false},       {"tavren://evil", false},
                        {"TAVREN://localhost", false},        {"tavren://localhost.evil", false},
                        {"null", false}};
  for (const auto& c : cases) EXPECT_EQ(is_application_initiator(c.initiator), c.accepted) << c.initiator;
}

TEST(EventChannel, NumbersEventsAndKeepsTheLast256) {
  EventChannel channel;
  EXPECT_EQ(channel.cursor(), 0u);
  EXPECT_EQ(channel.encode_events_after(0), R"({"cursor":0,"events":[]})");
  ASSERT_TRUE(channel.emit("desktop-shell-view", "settings"));
  EXPECT_EQ(channel.encode_events_after(0),
            R"({"cursor":1,"events":[{"seq":1,"event":"desktop-shell-view","payload":"settings"}]})");
  // The cursor is reported even when nothing is newer, so the reader keeps its place.
  EXPECT_EQ(channel.encode_events_after(1), R"({"cursor":1,"events":[]})");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(channel.emit("desktop-self-update", {{"i", i}}));
  EXPECT_EQ(channel.cursor(), 301u);
  auto kept = channel.events_after(0);
  ASSERT_EQ(kept.size(), 256u);
  // One event before the loop and 300 in it make 301; keeping the last 256 leaves numbers 46 to
  // 301.
  EXPECT_EQ(kept.front().seq, 46u);
  EXPECT_EQ(kept.back().seq, 301u);
  EXPECT_EQ(channel.events_after(299).size(), 2u);
}

TEST(EventChannel, APayloadThatCannotBeWrittenIsNotKeptAndTakesNoNumber) {
  EventChannel channel;
  // 0xC3 opens a two-byte UTF-8 sequence that never ends here. The next call shows that the event
  // name is held to the same rule as the payload.
  EXPECT_FALSE(channel.emit("desktop-update-session", std::string("\xC3")));
  EXPECT_FALSE(channel.emit(std::string("bad\xFF"), nullptr));
  EXPECT_EQ(channel.cursor(), 0u);
  // The numbers stay consecutive: the page reads a gap in them as events it lost.
  ASSERT_TRUE(channel.emit("desktop-shell-view", "startup"));
  ASSERT_EQ(channel.events_after(0).size(), 1u);
  EXPECT_EQ(channel.events_after(0).front().seq, 1u);
}

}  // namespace
}  // namespace tavren
