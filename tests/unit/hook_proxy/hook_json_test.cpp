/*
 * Covers the JSON reader and writer behind the hook proxy: what JsonDocument::parse accepts, how
 * write prints a parsed document, how members are looked up, and how JsonObjectBuilder makes new
 * objects. Parsing yields an empty optional on bad input, so each test checks the document before
 * reading from its root. Written output is canonical, with sorted keys and no white space, which
 * lets callers compare it as plain text.
 */
#include "hook_proxy/hook_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tavren::hook_proxy {
namespace {

TEST(HookJson, AcceptsOnlyStrictJson) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"object", R"({"a":1})", true},
      {"white space around", " \t\r\n{\"a\" : [ 1 , 2 ] }\n ", true},
      {"scalars at top", "12", true},
      {"empty text", "", false},
      {"only white space", "  ", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"comment", "{} // x", false},
      {"text after value", "{} x", false},
      {"two values", "{}{}", false},
      {"single quotes", "{'a':1}", false},
      {"unquoted key", "{a:1}", false},
      {"leading zero", "01", false},
      {"plus sign", "+1", false},
      {"bare fraction point", "1.", false},
      {"exponent without digits", "1e", false},
      {"negative zero", "-0", true},
      {"fraction and exponent", "-12.50E+3", true},
      {"nan literal", "NaN", false},
      {"capital literal", "True", false},
      {"raw control character in string", "\"a\tb\"", false},
      {"unknown escape", R"("\x")", false},
      {"short unicode escape", R"("\u12")", false},
      {"surrogate pair", R"("\ud83d\ude00")", true},
      {"lone high surrogate", R"("\ud83d")", false},
      {"lone low surrogate", R"("\ude00")", false},
      {"high surrogate then non-surrogate", R"("\ud83d\u0041")", false},
      {"invalid utf-8 in string", "\"\xC3\x28\"", false},
      {"invalid utf-8 outside string", "\xFF", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"vertical tab as white space", "\v{}", false},
      {"unclosed array", "[1", false},
      {"unclosed string", "\"abc", false},
      {"mismatched brackets", "[}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonDocument::parse(c.text).has_value(), c.valid) << c.name;
}

TEST(HookJson, WritesSortedCompactWithLastRepeatedKeyAndNumbersAsWritten) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Keys sort by their UTF-8 bytes: B (0x42), _ (0x5F), a (0x61), and é (0xC3 0xA9) after z
  // (0x7A). Numbers keep their source text, because converting them would turn 1.50 into 1.5 and
  // lose digits of the 30-digit integer. Byte 0x7F is written as it is; only controls below 0x20,
  // quotes and backslashes are escaped.
  const Case cases[] = {
      {"byte order, capitals first", R"({"b":1,"B":2,"a":3,"_":4})", R"({"B":2,"_":4,"a":3,"b":1})"},
      {"non-ascii keys after ascii", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"repeated key keeps last value in its sorted place", R"({"x":1,"a":0,"x":2})", R"({"a":0,"x":2})"},
      {"nested objects sorted too", R"({"o":{"z":[{"d":1,"c":2}],"y":null}})", R"({"o":{"y":null,"z":[{"c":2,"d":1}]}})"},
      {"numbers keep their text", R"([1.50,-0,1E+2,123456789012345678901234567890])",
       R"([1.50,-0,1E+2,123456789012345678901234567890])"},
      {"escapes decoded and written minimally", R"(["\u0041\/\u00e9\ud83d\ude00"])", "[\"A/\xC3\xA9\xF0\x9F\x98\x80\"]"},
      {"control characters escaped", R"(["\b\f\n\r\t\u0001\u001f\u007f"])", "[\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\"]"},
      {"quote and backslash escaped", R"(["a\"b\\c"])", R"(["a\"b\\c"])"},
      {"white space dropped", " { \"a\" : [ true , false , null ] } ", R"({"a":[true,false,null]})"},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
  };
  for (const Case& c : cases) {
    const auto document = JsonDocument::parse(c.input);
    ASSERT_TRUE(document) << c.name;
    EXPECT_EQ(document->write(document->root()), c.expected) << c.name;
  }
}

TEST(HookJson, MemberLookupFindsTheLastRepeatedKey) {
  // The second key decodes to "reason", so names are compared after unescaping.
  const auto document = JsonDocument::parse(R"({"reason":"first","re\u0061son":"second","n":1})");
  ASSERT_TRUE(document);
  const auto reason = document->member(document->root(), "reason");
  ASSERT_TRUE(reason);
  EXPECT_EQ(document->string_value(*reason), "second");
  EXPECT_FALSE(document->member(document->root(), "missing"));
  // Repeated keys still count as separate children here, although write prints only the last one.
  EXPECT_EQ(document->child_count(document->root()), 3u);
}

TEST(HookJson, DeepNestingNeitherOverflowsTheStackNorFails) {
  // One stack frame per bracket would be likely to exhaust the stack at this depth, so parsing,
  // writing and destroying the document must not recurse with the nesting.
  constexpr std::size_t depth = 200000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  const auto document = JsonDocument::parse(text);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->write(document->root()), text);

  const std::string unbalanced = std::string(depth, '[') + std::string(depth - 1, ']');
  EXPECT_FALSE(JsonDocument::parse(unbalanced));
}

TEST(HookJson, ContentBelowTheKeptDepthIsCheckedButNotKept) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // With kept_depth 1 the root's members can be read, but the array under "input" keeps only its
  // kind. Its child count of 0 therefore does not prove that the source array was empty.
  const auto document = JsonDocument::parse(R"({"event":"Stop","input":)" + deep + "}", {.kept_depth = 1});
  ASSERT_TRUE(document);
  const auto event = document->member(document->root(), "event");
  ASSERT_TRUE(event);
  EXPECT_EQ(document->string_value(*event), "Stop");
  const auto input = document->member(document->root(), "input");
  ASSERT_TRUE(input);
  EXPECT_TRUE(document->is(*input, JsonKind::array));
  EXPECT_EQ(document->child_count(*input), 0u);

  // The stray comma lies below the kept depth and still makes the whole parse fail.
  EXPECT_FALSE(JsonDocument::parse(R"({"event":"Stop","input":[[1,]]})", {.kept_depth = 1}));
}

TEST(HookJson, ObjectBuilderSortsMembersAndEscapes) {
  // add_string escapes its value, while add_json takes text that is already JSON, so "deny" has to
  // bring its own quotes. The order of the calls does not matter, as build sorts by key.
  const std::string built = JsonObjectBuilder()
                                .add_string("message", "line\nquote\" \xC3\xA9")
                                .add_boolean("interrupt", true)
                                .add_json("behavior", "\"deny\"")
                                .add_json("Z", "{}")
                                .build();
  EXPECT_EQ(built, "{\"Z\":{},\"behavior\":\"deny\",\"interrupt\":true,\"message\":\"line\\nquote\\\" \xC3\xA9\"}");
  EXPECT_EQ(JsonObjectBuilder().build(), "{}");
}

}  // namespace
}  // namespace tavren::hook_proxy
