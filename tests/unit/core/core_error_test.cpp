/*
 * Checks the two texts derived from a CoreError: a support code that follows from the kind alone,
 * and a full sentence that can also carry the detail or version the error was built with. A table
 * builds errors through the named constructors and compares both texts exactly, so a change of
 * wording in either has to be made here too. The remaining tests vary the detail while the kind
 * stays fixed, and change a returned detail string before asking for it again.
 */
#include "core/core_error.h"

#include <gtest/gtest.h>

namespace tavren {
namespace {

TEST(CoreError, EachKindHasItsCodeAndSentence) {
  const struct {
    CoreError error;
    std::string code;
    // The whole sentence is spelled out, with any detail already in its place. For example,
    // command_failed("Unable to read Core version") has to give the fixed part ending in "command
    // failed: " followed by that detail.
    std::string message;
  } cases[] = {
      {CoreError::not_found(), "core_not_found", "Orvel Tavren Core was not found"},
      {CoreError::invalid_executable(), "core_invalid_executable",
       "Orvel Tavren Core path is not a regular executable file"},
      {CoreError::integrity_mismatch(), "core_integrity_mismatch",
       "The bundled Orvel Tavren Core failed local integrity verification"},
      {CoreError::timeout(), "core_timeout", "Orvel Tavren Core command timed out"},
      {CoreError::output_too_large(), "core_output_too_large", "Orvel Tavren Core output exceeded the Desktop limit"},
      {CoreError::command_failed(core_command_failed_detail()), "core_command_failed",
       "Orvel Tavren Core command failed: Core could not complete the local action. Open diagnostics and use "
       "support code core_command_failed."},
      {CoreError::command_failed("Unable to read Core version"), "core_command_failed",
       "Orvel Tavren Core command failed: Unable to read Core version"},
      {CoreError::invalid_json("The response did not match the Desktop contract."), "core_invalid_json",
       "Orvel Tavren Core returned invalid JSON: The response did not match the Desktop contract."},
      {CoreError::unsupported_contract(), "core_unsupported_contract",
       "Orvel Tavren Core returned an unsupported contract"},
      {CoreError::unsupported_version("2.9.0"), "core_unsupported_version",
       "Orvel Tavren Core 2.9.0 is outside the supported Desktop range Core 3.x, including alpha, beta, rc, dev, "
       "and post releases"},
      {CoreError::unsupported_version("unknown"), "core_unsupported_version",
       "Orvel Tavren Core unknown is outside the supported Desktop range Core 3.x, including alpha, beta, rc, dev, "
       "and post releases"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row. The label is
  // the code, which rows of the same kind share, so the printed sentence tells those apart.
  for (const auto& test : cases) {
    EXPECT_EQ(core_error_support_code(test.error), test.code) << test.code;
    EXPECT_EQ(core_error_message(test.error), test.message) << test.code;
  }
}

TEST(CoreError, SupportCodeDependsOnTheKindAlone) {
  EXPECT_EQ(core_error_support_code(CoreError::command_failed("a")),
            core_error_support_code(CoreError::command_failed("something else")));
  EXPECT_EQ(core_error_support_code(CoreError::unsupported_version("")), "core_unsupported_version");
  // The function also accepts a bare kind, so a caller that holds no full error can still get the
  // code.
  EXPECT_EQ(core_error_support_code(CoreErrorKind::invalid_json), "core_invalid_json");
}

TEST(CoreError, CommonDetailIsAFreshCopy) {
  std::string detail = core_command_failed_detail();
  detail += " changed";
  EXPECT_EQ(core_command_failed_detail(),
            "Core could not complete the local action. Open diagnostics and use support code core_command_failed.");
}

}  // namespace
}  // namespace tavren
