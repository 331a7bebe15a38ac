/*
 * Checks reading a single variable and building the environment handed to a child process. Scoped
 * variables change this process's real environment for one test, and child_environment then
 * combines it with a list of overrides. The result is searched by name, so a missing, duplicated
 * or wrongly ordered entry shows up. The attestation secret must be absent whatever the overrides
 * say.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/scoped_environment.h"

namespace tavren::platform {
namespace {

using testing::ScopedVariable;

// Matching on the name plus '=' keeps longer names out. All matches are returned, so a variable
// that appears twice fails the comparison instead of hiding behind its first entry.
std::vector<std::string> entries_named(const std::vector<std::string>& environment, const std::string& name) {
  std::vector<std::string> found;
  std::copy_if(environment.begin(), environment.end(), std::back_inserter(found),
               [&](const std::string& entry) { return entry.starts_with(name + "="); });
  return found;
}

TEST(EnvironmentTest, AVariableCountsAsSetEvenWhenEmpty) {
  ScopedVariable empty("TAVREN_TEST_EMPTY", "");
  // A null value means the variable is not set at all, unlike the empty string above.
  ScopedVariable unset("TAVREN_TEST_UNSET", nullptr);
  EXPECT_EQ(environment_variable("TAVREN_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(environment_variable("TAVREN_TEST_UNSET"), std::nullopt);
}

TEST(EnvironmentTest, ChildEnvironmentInheritsWithoutTheSecretAndAppliesOverridesInOrder) {
  ScopedVariable secret("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "do-not-pass");
  ScopedVariable inherited("TAVREN_TEST_INHERITED", "kept");
  ScopedVariable replaced("TAVREN_TEST_REPLACED", "old");

  struct Case {
    const char* name;
    std::vector<EnvironmentVariable> overrides;
    std::string variable;
    std::vector<std::string> expected;
  };
  // A name with '=' would change meaning once joined: "TAVREN_TEST_ADDED=X" with "1" gives
  // "TAVREN_TEST_ADDED=X=1", which reads as TAVREN_TEST_ADDED with the value "X=1". A NUL would
  // cut the value short in a C string; the explicit length 3 is what keeps it inside the test
  // string.
  const Case cases[] = {
      {"inherited variable", {}, "TAVREN_TEST_INHERITED", {"TAVREN_TEST_INHERITED=kept"}},
      {"secret left out", {}, "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", {}},
      {"secret never added", {{"ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "x"}}, "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", {}},
      {"override replaces", {{"TAVREN_TEST_REPLACED", "new"}}, "TAVREN_TEST_REPLACED", {"TAVREN_TEST_REPLACED=new"}},
      {"later override wins", {{"TAVREN_TEST_ADDED", "1"}, {"TAVREN_TEST_ADDED", "0"}}, "TAVREN_TEST_ADDED", {"TAVREN_TEST_ADDED=0"}},
      {"empty value kept", {{"TAVREN_TEST_ADDED", ""}}, "TAVREN_TEST_ADDED", {"TAVREN_TEST_ADDED="}},
      {"name with '=' left out", {{"TAVREN_TEST_ADDED=X", "1"}}, "TAVREN_TEST_ADDED", {}},
      {"value with NUL left out", {{"TAVREN_TEST_ADDED", std::string("a\0b", 3)}}, "TAVREN_TEST_ADDED", {}},
  };
  for (const auto& test : cases) {
    auto environment = child_environment(test.overrides);
    EXPECT_EQ(entries_named(environment, test.variable), test.expected) << test.name;
    EXPECT_TRUE(entries_named(environment, "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET").empty()) << test.name;
  }
}

TEST(EnvironmentTest, AnOverrideKeepsThePlaceOfTheVariableItReplaces) {
  ScopedVariable replaced("TAVREN_TEST_REPLACED", "old");
  auto before = child_environment();
  auto after = child_environment(std::vector<EnvironmentVariable>{{"TAVREN_TEST_REPLACED", "new"}});
  // Equal sizes show that the override was not added as an extra entry, which makes the index
  // found in the first list valid for the second.
  ASSERT_EQ(before.size(), after.size());
  auto position = std::find(before.begin(), before.end(), "TAVREN_TEST_REPLACED=old") - before.begin();
  EXPECT_EQ(after[static_cast<std::size_t>(position)], "TAVREN_TEST_REPLACED=new");
}

}  // namespace
}  // namespace tavren::platform
