/*
 * Checks how version texts are read, normalised, ordered and judged, and how a version is obtained
 * from a running Core. Most tests walk a table of inputs and expected results, with nullopt for a
 * text that must be refused. The Core's own spellings, such as 3.1.0a2, go through
 * parse_core_version, which turns them into semantic versions, while parse_semantic_version takes
 * the strict form only. The probe tests start a fake Core, whose reply has to be set before the
 * probe runs.
 */
#include "core/core_version.h"

#include <gtest/gtest.h>

#include "support/fake_core.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;

// Reads the text and writes it out again, so one comparison covers both the parser and to_string.
std::optional<std::string> normalised(std::string_view text) {
  const auto version = parse_core_version(text);
  if (!version) return std::nullopt;
  return to_string(*version);
}

// A pre-release suffix becomes a pre-release part, so a2 gives -alpha.2, while a post release has
// no such place in a semantic version and becomes build metadata, so .post1 gives +post.1.
// Separators in a local part turn into dots, except in a text that is already a strict semantic
// version: 3.0.1+local-build keeps its hyphen, 3.1.0a2+local-build_7 does not.
TEST(CoreVersion, ReadsAndNormalisesCoreVersionTexts) {
  const struct {
    // The literal with Unicode spaces is split in two because a hex escape takes every hex digit
    // after it: unsplit, \x83 would swallow the 3 of the version.
    std::string text;
    // Numbers reach up to 18446744073709551615, which is 2^64 - 1. One more must be refused and
    // not wrap round to 0.
    std::optional<std::string> expected;
  } cases[] = {
      {"3.0.193", "3.0.193"},
      {"3.1.0a2", "3.1.0-alpha.2"},
      {"3.1.0b2", "3.1.0-beta.2"},
      {"3.1.0rc1", "3.1.0-rc.1"},
      {"3.1.0.dev4", "3.1.0-dev.4"},
      {"3.0.1.post1", "3.0.1+post.1"},
      {"3.0.1.post2+win_x64", "3.0.1+post.2.win.x64"},
      {"3.0.1+local_build", "3.0.1+local.build"},
      {"3.1.0a2+local-build_7", "3.1.0-alpha.2+local.build.7"},
      {"v3.0.0-beta.1", "3.0.0-beta.1"},
      {"3.0.1+local-build", "3.0.1+local-build"},
      {"  v3.0.193\n", "3.0.193"},
      {"\xE2\x80\x83" "3.0.193\xC2\xA0", "3.0.193"},  // Unicode spaces around it
      {"3.1.0-alpha", "3.1.0-alpha"},
      {"3.1.0a1.dev2", std::nullopt},
      {"3.1.0alpha1", std::nullopt},
      {"3.1", std::nullopt},
      {"3.1.0.0", std::nullopt},
      {"1!3.0.0", std::nullopt},
      {"3.0.0!", std::nullopt},
      {"V3.0.0", std::nullopt},
      {"vv3.0.0", std::nullopt},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"3.0.0a", std::nullopt},
      {"3.0.0a01", std::nullopt},
      {"3.0.0.post", std::nullopt},
      {"3.0.0.post1x", std::nullopt},
      {"3.0.0+", std::nullopt},
      {"+local", std::nullopt},
      {"3.0.0.post1+", std::nullopt},
      {"3.0.0+a..b", std::nullopt},
      {"3.0.0+bad!", std::nullopt},
      {"3.0.0+bad/char", std::nullopt},
      {"03.0.0", std::nullopt},
      {"3.0.0c1", std::nullopt},
      {"3.0.0-", std::nullopt},
      {"3.0.0-01", std::nullopt},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", std::nullopt},
      {"3.0.193 (build 7)", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(normalised(test.text), test.expected) << "text '" << test.text << "'";
  }
}

// The major number alone decides: 3.9.9.dev1 is supported although it is a dev release, and
// 4.0.0b1 is not although it comes before 4.0.0.
TEST(CoreVersion, SupportsMajorThreeOnly) {
  const struct {
    std::string text;
    // The version as the error names it, without pre-release and build parts: 4.0.0-rc.1+build.5
    // is reported as 4.0.0, and a text that cannot be read as "unknown".
    std::optional<std::string> rejected_as;  // none: supported
  } cases[] = {
      {"3.0.193", std::nullopt},      {"3.1.0a2", std::nullopt},     {"3.0.1.post2+win_x64", std::nullopt},
      {"v3.0.0-beta.1", std::nullopt}, {"3.9.9.dev1", std::nullopt}, {"2.9.9", "2.9.9"},
      {"2.9.0", "2.9.0"},             {"4.0.0b1", "4.0.0"},         {"4.0.0-rc.1+build.5", "4.0.0"},
      {"0.0.1", "0.0.1"},             {"no version", "unknown"},     {"", "unknown"},
  };
  for (const auto& test : cases) {
    const auto result = check_supported_core_version(test.text);
    if (!test.rejected_as) {
      EXPECT_TRUE(result) << "text '" << test.text << "'";
      continue;
    }
    ASSERT_FALSE(result) << "text '" << test.text << "'";
    EXPECT_EQ(result.error(), CoreError::unsupported_version(*test.rejected_as)) << "text '" << test.text << "'";
  }
  // Compares the full sentence, so a change of wording has to be made here as well.
  EXPECT_EQ(core_error_message(check_supported_core_version("2.9.0").error()),
            "Orvel Tavren Core 2.9.0 is outside the supported Desktop range Core 3.x, including alpha, beta, rc, "
            "dev, and post releases");
}

// The first pre-release identifier must be exactly "alpha". So alphabet.1 does not count, nor does
// +alpha, which is build metadata. An unreadable or absent version falls back to stable.
TEST(CoreVersion, ChannelIsAlphaOnlyForAlphaPreReleases) {
  const struct {
    std::optional<std::string> text;
    CoreChannel expected;
  } cases[] = {
      {"3.1.0a2", CoreChannel::alpha},         {"3.1.0-alpha", CoreChannel::alpha},
      {"3.1.0-alpha.3.x", CoreChannel::alpha}, {"v3.1.0a1+local", CoreChannel::alpha},
      {"3.1.0b2", CoreChannel::stable},        {"3.1.0-alphabet.1", CoreChannel::stable},
      {"3.1.0rc1", CoreChannel::stable},       {"3.1.0.dev1", CoreChannel::stable},
      {"3.0.193", CoreChannel::stable},        {"not a version", CoreChannel::stable},
      {"3.1.0+alpha", CoreChannel::stable},    {std::nullopt, CoreChannel::stable},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(core_channel_of_version(test.text), test.expected) << "text '" << test.text.value_or("<none>") << "'";
  }
  EXPECT_EQ(core_channel_name(CoreChannel::alpha), "alpha");
  EXPECT_EQ(core_channel_name(CoreChannel::stable), "stable");
}

// Numbers compare by value, so a2 comes before a10 and post2 before post10. A post release ranks
// above the plain release through its build metadata, and above +local because "local" sorts
// before "post".
TEST(CoreVersion, OrdersCoreVersionsAscending) {
  // Each is lower than the next. The normalised pre-releases compare as SemVer identifiers, so a
  // dev release ranks between beta and rc (alpha < beta < dev < rc).
  const std::string ascending[] = {
      "2.9.9",         "3.0.0a1",      "3.0.0a2",       "3.0.0a10",         "3.0.0b1",
      "3.0.0.dev1",    "3.0.0rc1",     "3.0.0",         "3.0.0+local",      "3.0.0.post1",
      "3.0.0.post1+win_x64",           "3.0.0.post2",   "3.0.0.post10",     "3.0.1-alpha",
      "3.0.1-alpha.1", "3.0.1-alpha.beta", "3.0.1-beta", "3.0.1-beta.2",    "3.0.1-beta.11",
      "3.0.1-rc.1",    "3.0.1",        "3.0.10",        "3.1.0",            "10.0.0",
  };
  // Compares neighbours only and stops one short of the end, since each step also reads index + 1.
  for (std::size_t index = 0; index + 1 < std::size(ascending); ++index) {
    const auto lower = parse_core_version(ascending[index]);
    const auto higher = parse_core_version(ascending[index + 1]);
    ASSERT_TRUE(lower && higher) << ascending[index] << " / " << ascending[index + 1];
    EXPECT_LT(*lower, *higher) << ascending[index] << " < " << ascending[index + 1];
    // Asked the other way round too, so an ordering that calls both sides lower would fail.
    EXPECT_GT(*higher, *lower) << ascending[index + 1] << " > " << ascending[index];
  }
}

// Semantic versioning gives build metadata no rank. Here it is compared last, which tells post
// releases apart, yet even +post.9 stays below the next patch's first alpha.
TEST(CoreVersion, BuildMetadataBreaksTiesOnly) {
  // Dereferences the result directly, so each text used below has to be a valid strict version.
  const auto version = [](std::string_view text) { return *parse_semantic_version(text); };
  EXPECT_GT(version("3.1.0+post.2"), version("3.1.0+post.1"));
  EXPECT_GT(version("3.1.0+post.1"), version("3.1.0"));
  EXPECT_LT(version("3.1.0+post.9"), version("3.1.1-alpha.1"));
  EXPECT_LT(version("3.1.0+1"), version("3.1.0+a"));     // numeric below alphanumeric
  EXPECT_LT(version("3.1.0+2"), version("3.1.0+10"));    // numeric by value
  EXPECT_LT(version("3.1.0+1"), version("3.1.0+01"));    // same value: fewer leading zeros first
  // When all shared identifiers are equal, the one with fewer identifiers is lower.
  EXPECT_LT(version("3.1.0+post"), version("3.1.0+post.0"));
  EXPECT_EQ(version("3.1.0+post.1"), version("3.1.0+post.1"));
  // Equality looks at the build metadata as well, in keeping with the ordering above.
  EXPECT_NE(version("3.1.0+post.1"), version("3.1.0"));
  // A pre-release numeric identifier longer than 64 bits still compares by value.
  EXPECT_LT(version("1.0.0-99999999999999999999"), version("1.0.0-100000000000000000000"));
}

// The strict parser refuses what parse_core_version accepts: a leading v, surrounding white space
// and suffixes such as a1 or .post1.
TEST(DesktopVersion, IsAPlainSemanticVersion) {
  const auto version = parse_semantic_version("3.0.96");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, (SemanticVersion{3, 0, 96, "", ""}));
  for (const std::string text : {"3.0.96-beta.1", "1.0.0-x-y.z+meta-1.0", "0.0.0"}) {
    EXPECT_TRUE(parse_semantic_version(text)) << text;
    // A strict version is written back unchanged, hyphens and build part included.
    EXPECT_EQ(to_string(*parse_semantic_version(text)), text);
  }
  for (const std::string text : {"v3.0.96", " 3.0.96", "3.0.96\n", "3.0", "3.0.96a1", "3.0.96.post1", "03.0.96",
                                 "3.00.96", "3.0.96-", "3.0.96+", "3.0.96-beta..1", "3.0.96-beta_1", "-3.0.96",
                                 "+3.0.96", "3.0.96-01"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
}

// Only the last word counts, and it must read as a version. With "(build 7)" at the end that word
// is "7)", and the search does not go back to 3.0.193. For the same reason a stray byte spoils the
// output at its end but not at its start.
TEST(CoreVersion, TakesTheLastWordOfTheVersionOutput) {
  const struct {
    std::string output;
    std::optional<std::string> expected;
  } cases[] = {
      {"orvel-tavren 3.0.193\n", "3.0.193"},
      {"orvel-tavren v3.1.0a2\r\n", "v3.1.0a2"},  // the word as printed, not normalised
      {"3.0.1.post2+win_x64", "3.0.1.post2+win_x64"},
      {"orvel-tavren\t3.0.193\xE2\x80\xA8", "3.0.193"},
      {"orvel-tavren 3.0.193 (build 7)\n", std::nullopt},
      {"orvel-tavren 3.0.193 \xFF\n", std::nullopt},
      {"\xFF\xFE 2.4.1", "2.4.1"},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"orvel-tavren\n", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(core_version_word_from_output(test.output), test.expected) << "output '" << test.output << "'";
  }
}

TEST(CoreVersionProbe, ReadsTheVersionWordThatTheCorePrints) {
  using testing::FakeCoreCommand;
  using testing::FakeCoreReply;
  // One error covers an unreadable last word, no output and a non-zero exit. An error from the
  // runner itself, such as too much output, is passed on as it is.
  const CoreError unreadable = CoreError::command_failed("Unable to read Core version");
  const struct {
    const char* name;
    // A reply made without a text still prints its usual output, so a flood of exactly the budget
    // on top of it goes over.
    FakeCoreReply reply;
    std::expected<std::string, CoreError> expected;
  } cases[] = {
      {"program name and version", FakeCoreReply::text("orvel-tavren 3.0.193\n"), "3.0.193"},
      {"a Python-style version, as printed", FakeCoreReply::text("orvel-tavren v3.1.0a2\r\n"), "v3.1.0a2"},
      {"a note after the version", FakeCoreReply::text("orvel-tavren 3.0.193 (build 7)\n"),
       std::unexpected(unreadable)},
      {"no output", FakeCoreReply::text(""), std::unexpected(unreadable)},
      {"a version printed with exit code 1", FakeCoreReply().exit_code(1), std::unexpected(unreadable)},
      {"output past the budget", FakeCoreReply().stdout_flood(core_output_budget_bytes),
       std::unexpected(CoreError::output_too_large())},
  };
  for (const auto& test : cases) {
    // Each case gets its own directory and fake Core, so the log read below holds the calls of
    // that case alone.
    testing::TempDir dir;
    testing::FakeCore fake(dir.path());
    testing::ScopedFakeCoreEnvironment environment(fake);
    fake.reply(FakeCoreCommand::version, test.reply);
    EXPECT_EQ(probe_core_version(testing::fake_core_executable()), test.expected) << test.name;
    const auto calls = fake.invocations(FakeCoreCommand::version);
    ASSERT_EQ(calls.size(), 1u) << test.name;
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--version"}) << test.name;
  }
}

// The reply would take 60 s and the deadline is 300 ms. The bound of 5.3 s lies between them, so
// only a probe that uses the given deadline passes.
TEST(CoreVersionProbe, KeepsToTheDeadlineItIsGiven) {
  testing::TempDir dir;
  testing::FakeCore fake(dir.path());
  testing::ScopedFakeCoreEnvironment environment(fake);
  fake.reply(testing::FakeCoreCommand::version, testing::FakeCoreReply().delay(60s));
  const auto start = std::chrono::steady_clock::now();
  auto version = probe_core_version(testing::fake_core_executable(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 5s);
  EXPECT_EQ(version, std::unexpected(CoreError::timeout()));
}

}  // namespace
}  // namespace tavren
