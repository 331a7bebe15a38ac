/*
 * Checks how parse_core_bootstrap turns JSON text into a CoreBootstrap and which texts it refuses.
 * One full document from the test data is compared field by field; tables of small documents then
 * probe single rules, many of them made by setting a fragment into the valid frame `top`. Accepted
 * cases carry a check of the parsed value, while rejected ones must yield an error with a
 * description and a position. Records may be written as objects with named keys or as arrays read
 * by position, and the tables exercise both forms.
 */
#include "core/model.h"

#include <functional>

#include <gtest/gtest.h>

#include "test_data.h"

namespace tavren {
namespace {

using testing::read_core_test_data;

// Holds the two required fields and nothing else, so whatever else a parsed result contains is a
// default. It is a std::string so that cases can append to it, NUL bytes included.
const std::string minimal_object = R"({"schema":"tavren-desktop-bootstrap.v1","coreVersion":"3.0.193"})";

// A valid document whose one spot `@` is replaced by the text under test.
std::string with(std::string_view document, std::string_view replacement) {
  // Works on a copy and looks for the mark before inserting, so an `@` inside the replacement
  // stays as it is. A document without the mark makes std::string::replace throw, because npos
  // lies past the end.
  std::string text(document);
  const auto at = text.find('@');
  return text.replace(at, 1, replacement);
}
// The comma stands before the mark, so a replacement is one or more whole members without a
// leading comma: "x":1 gives ..."3.0.193","x":1}.
constexpr std::string_view top = R"({"schema":"tavren-desktop-bootstrap.v1","coreVersion":"3.0.193",@})";

TEST(CoreBootstrapReader, ReadsEveryFieldOfAFullDocument) {
  // Fatal checks guard the dereference here and the indexing of each list below; a shorter list
  // would otherwise be read past its end.
  const auto bootstrap = parse_core_bootstrap(read_core_test_data("bootstrap-full.json"));
  ASSERT_TRUE(bootstrap) << bootstrap.error().message();

  EXPECT_EQ(bootstrap->schema, "tavren-desktop-bootstrap.v1");
  EXPECT_EQ(bootstrap->core_version, "3.1.0a2");
  EXPECT_EQ(bootstrap->observed_at, "2025-03-01T09:30:15Z");
  EXPECT_TRUE(bootstrap->status_read_supported);
  EXPECT_EQ(bootstrap->status, RuntimeStatus::attention_required);
  EXPECT_EQ(bootstrap->runtime_source, RuntimeSource::bundled);
  EXPECT_EQ(bootstrap->message, "Two approvals are waiting in your local inbox.");
  EXPECT_TRUE(bootstrap->daemon.running);
  // The extra parentheses keep the preprocessor from splitting the braced values at their commas
  // into several macro arguments.
  EXPECT_EQ(bootstrap->protection, (CoreProtection{ProtectionState::partial, "1 of 2 detected tools is protected."}));

  ASSERT_EQ(bootstrap->apps.size(), 2u);
  EXPECT_EQ(bootstrap->apps[0], (ProtectedApp{"copilot", "Copilot", "ide_agent", true, "protected", "1.250.0",
                                              "2025-03-01T09:29:58Z", "Hooks verified."}));
  // The missing version and time are nullopt, while detail is a plain string and is empty here:
  // absence and empty text are told apart where the field is optional.
  EXPECT_EQ(bootstrap->apps[1],
            (ProtectedApp{"cursor", "Cursor", "editor", true, "not_protected", std::nullopt, std::nullopt, ""}));

  EXPECT_EQ(bootstrap->approvals, (ApprovalSummary{2, 5, "2025-03-01T09:12:00Z"}));
  ASSERT_EQ(bootstrap->pending_approvals.size(), 2u);
  EXPECT_EQ(bootstrap->pending_approvals[0],
            (ApprovalRequest{"apr_01", "copilot", "Run shell command", "npm publish --access public",
                             ApprovalRisk::high, "2025-03-01T09:12:00Z", ApprovalScope::request}));
  EXPECT_EQ(bootstrap->pending_approvals[1],
            (ApprovalRequest{"apr_02", "cursor", "Install package", "left-pad@1.3.0", ApprovalRisk::medium,
                             "2025-03-01T09:20:41Z", ApprovalScope::publisher}));

  // The first count is 2^64 - 1, the largest an unsigned 64-bit integer holds. A reader that went
  // through a double would round it to 2^64 and lose the value.
  EXPECT_EQ(bootstrap->receipts, (ReceiptSummary{18446744073709551615u, 3, 4, std::nullopt}));
  ASSERT_EQ(bootstrap->recent_receipts.size(), 1u);
  EXPECT_EQ(bootstrap->recent_receipts[0],
            (ReceiptItem{"rcp_9", "blocked", "copilot", "Read ~/.ssh/id_ed25519", "Credential file access denied.",
                         "2025-03-01T09:01:07Z", true}));

  // Filled in by name, since a row of optional texts in a braced list would be easy to shift by
  // one. The spaces around the workspace name and the hash made of three spaces must survive: the
  // reader neither trims texts nor turns blank ones into absent ones.
  CloudSummary cloud;
  cloud.status = "connected";
  cloud.workspace_name = "  Orvel Labs  ";
  cloud.last_sync_at = "2025-03-01T09:25:00Z";
  cloud.detail = "Policy synced.";
  cloud.policy_bundle_version = "2025.02.27-1";
  cloud.policy_bundle_hash = "   ";
  cloud.policy_rollout_state = "enforcing";
  cloud.policy_last_ack_at = "2025-03-01T09:25:02Z";
  cloud.applied_revision = "r42";
  EXPECT_EQ(bootstrap->cloud, cloud);
  EXPECT_EQ(bootstrap->dashboard,
            (CoreDashboard{true, true, true, "http://127.0.0.1:47613/#session=tvds_3f9a2c"}));
}

TEST(CoreBootstrapReader, MissingOptionalFieldsTakeTheirDefaults) {
  // Three spellings of the same content: an object, an array that stops after the two required
  // elements, and the object with white space around it. All must give the same record.
  for (const std::string& text : {minimal_object,
                                  std::string(R"(["tavren-desktop-bootstrap.v1","3.0.193"])"),
                                  std::string(" \t\r\n") + minimal_object + "\n"}) {
    SCOPED_TRACE(text);
    const auto bootstrap = parse_core_bootstrap(text);
    ASSERT_TRUE(bootstrap) << bootstrap.error().message();
    CoreBootstrap expected;
    expected.schema = "tavren-desktop-bootstrap.v1";
    expected.core_version = "3.0.193";
    EXPECT_EQ(*bootstrap, expected);
    // The comparison above takes its defaults from the same types as the reader, so it would still
    // pass if a default changed. These lines pin the values themselves.
    EXPECT_EQ(bootstrap->status, RuntimeStatus::runtime_unavailable);
    EXPECT_EQ(bootstrap->runtime_source, RuntimeSource::unresolved);
    EXPECT_EQ(bootstrap->protection.state, ProtectionState::unknown);
    EXPECT_EQ(bootstrap->cloud, make_default_cloud_summary());
    // This text belongs to a document with no cloud record at all. A cloud record that is present
    // but lacks detail gets an empty text instead, as a case in the next test shows.
    EXPECT_EQ(bootstrap->cloud.detail, "Cloud state could not be checked.");
    EXPECT_FALSE(bootstrap->dashboard.session_url);
  }
}

struct AcceptedCase {
  std::string name;
  std::string text;
  // A fatal assertion inside a check returns from that function alone, so the loop over the cases
  // goes on with the next one.
  std::function<void(const CoreBootstrap&)> check;
};

// Leniency has limits that the cases mark out. Unknown keys are skipped and may repeat, and their
// numbers may exceed what a count can hold, such as 18446744073709551616. Null makes an optional
// text absent, whereas "" stays present. An enumeration may be a plain word or an object with that
// word as its one key and null as its value. A hundred nested arrays under an unknown key still
// pass.
TEST(CoreBootstrapReader, AcceptsTheLenientForms) {
  const AcceptedCase cases[] = {
      {"observedAt null is absent", with(top, R"("observedAt":null)"),
       [](const CoreBootstrap& b) { EXPECT_FALSE(b.observed_at); }},
      {"empty observedAt stays present", with(top, R"("observedAt":"")"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.observed_at, ""); }},
      {"enumeration as a one-member object", with(top, R"("status":{"ready":null})"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.status, RuntimeStatus::ready); }},
      {"every runtime source word", with(top, R"("runtimeSource":"adopted_running")"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.runtime_source, RuntimeSource::adopted_running); }},
      {"unknown key with deep nesting is skipped",
       with(top, R"("x":)" + std::string(100, '[') + "{}" + std::string(100, ']')),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.core_version, "3.0.193"); }},
      {"unknown keys may repeat", with(top, R"("x":1,"x":{"a":[true]},"x":null)"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.core_version, "3.0.193"); }},
      {"unknown key numbers of any form", with(top, R"("x":[-0,1e300,-12,3.5,18446744073709551616])"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.core_version, "3.0.193"); }},
      {"another schema reads", R"({"schema":"tavren-desktop-snapshot.v1","coreVersion":"3.0.0"})",
       [](const CoreBootstrap& b) { EXPECT_EQ(b.schema, "tavren-desktop-snapshot.v1"); }},
      {"cloud missing gives the default summary", minimal_object,
       [](const CoreBootstrap& b) { EXPECT_EQ(b.cloud.status, "unknown"); }},
      {"cloud with only status has an empty detail", with(top, R"("cloud":{"status":"syncing"})"),
       [](const CoreBootstrap& b) {
         // Compared with a plain CloudSummary and not with make_default_cloud_summary(): the
         // default text about an unchecked state belongs to a missing record and must not leak
         // into one that was sent.
         CloudSummary expected;
         expected.status = "syncing";
         EXPECT_EQ(b.cloud, expected);
       }},
      {"cloud array form with three elements", with(top, R"("cloud":["error",null,"2025-01-01T00:00:00Z"])"),
       [](const CoreBootstrap& b) {
         // The elements are status, workspace name and last sync time, in that order. Array
         // positions after the third may be left out and take their defaults, but the first three
         // must be there, even if null.
         EXPECT_EQ(b.cloud.status, "error");
         EXPECT_FALSE(b.cloud.workspace_name);
         EXPECT_EQ(b.cloud.last_sync_at, "2025-01-01T00:00:00Z");
         EXPECT_EQ(b.cloud.detail, "");
       }},
      {"cloud array form with ten elements",
       with(top, R"("cloud":["connected","w",null,"d","v","h","r","e","a","rev"])"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.cloud.applied_revision, "rev"); }},
      {"apps missing gives an empty list", minimal_object, [](const CoreBootstrap& b) { EXPECT_TRUE(b.apps.empty()); }},
      {"app object without version", with(top, R"("apps":[{"id":"a","name":"A","kind":"k","protection":"p"}])"),
       [](const CoreBootstrap& b) {
         // Fatal, because the lines below index the list. A missing version becomes nullopt and a
         // missing detected becomes false.
         ASSERT_EQ(b.apps.size(), 1u);
         EXPECT_FALSE(b.apps[0].version);
         EXPECT_FALSE(b.apps[0].detected);
       }},
      {"receipts array with a null last element", with(top, R"("receipts":[1,2,3,null])"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.receipts, (ReceiptSummary{1, 2, 3, std::nullopt})); }},
      {"largest count", with(top, R"("receipts":{"total":18446744073709551615})"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.receipts.total, 18446744073709551615u); }},
      {"receipt without verified", with(top, R"("recentReceipts":[{"id":"r","createdAt":"t"}])"),
       [](const CoreBootstrap& b) { EXPECT_FALSE(b.recent_receipts.at(0).verified); }},
      {"empty dashboard object", with(top, R"("dashboard":{})"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.dashboard, CoreDashboard{}); }},
      {"empty dashboard array", with(top, R"("dashboard":[])"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.dashboard, CoreDashboard{}); }},
      {"empty daemon and protection arrays", with(top, R"("daemon":[],"protection":[])"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.protection, CoreProtection{}); }},
      {"approval summary array of three", with(top, R"("approvals":[4,1,null])"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.approvals, (ApprovalSummary{4, 1, std::nullopt})); }},
      {"escapes are decoded in keys and texts", with(top, R"("mess\u0061ge":"caf\u00e9 \ud83d\ude00 \"q\"")"),
       [](const CoreBootstrap& b) { EXPECT_EQ(b.message, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\""); }},
      {"full array form of sixteen elements",
       R"(["tavren-desktop-bootstrap.v1","3.0.0",null,true,"ready","external","m",[true],["protected","d"],[],)"
       R"([0,0,null],[],[0,0,0,null],[],["connected",null,null],[false,false,false,null]])",
       [](const CoreBootstrap& b) {
         // Picks the fifth, ninth and fifteenth of the sixteen positions, so an element read one
         // place too early or too late would show up here.
         EXPECT_EQ(b.status, RuntimeStatus::ready);
         // The trailing underscore is there because protected is a C++ keyword; the word in the
         // JSON has none.
         EXPECT_EQ(b.protection.state, ProtectionState::protected_);
         EXPECT_EQ(b.cloud.status, "connected");
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto bootstrap = parse_core_bootstrap(test.text);
    // Ends the whole test on the first case that fails to parse, because the check is handed the
    // dereferenced result.
    ASSERT_TRUE(bootstrap) << bootstrap.error().message();
    test.check(*bootstrap);
  }
}

struct RejectedCase {
  std::string name;
  // Carries its length, so texts with a NUL byte reach the reader whole. A C string would end at
  // that byte and hide the garbage after it.
  std::string text;
};

// Array lengths are tested on either side of what is allowed: the top record takes two to sixteen
// elements, so one and seventeen fail, and cloud takes three to ten. Receipts written as an array
// need all four elements, approvals all three. Counts must be plain unsigned integers: -0, 2.0 and
// 1e3 fail although their values are whole, and so does 18446744073709551616, one above the
// maximum.
TEST(CoreBootstrapReader, RejectsMalformedAndHostileDocuments) {
  // The byte sequences each break one UTF-8 rule. C0 AF spells "/" in two bytes where one is
  // enough, ED A0 80 encodes the surrogate U+D800, F4 90 80 80 would be U+110000, one past the
  // last code point, and E2 82 is the start of a three-byte character. Unknown values are skipped
  // but still have to be valid, so a bad byte or the number 1e400, too large for a double, is
  // refused there as well.
  const RejectedCase cases[] = {
      {"empty input", ""},
      {"only white space", " \n\t"},
      {"a string at the top", R"("tavren")"},
      {"a number at the top", "3"},
      {"null at the top", "null"},
      {"a byte-order mark", "\xEF\xBB\xBF" + minimal_object},
      {"trailing garbage", minimal_object + "x"},
      {"a second document", minimal_object + minimal_object},
      {"trailing NUL byte", minimal_object + std::string(1, '\0')},
      {"NUL byte before garbage", minimal_object + std::string(1, '\0') + "garbage"},
      {"NUL byte inside a text", with(top, std::string("\"message\":\"a", 12) + std::string(1, '\0') + "b\"")},
      {"missing coreVersion", R"({"schema":"tavren-desktop-bootstrap.v1"})"},
      {"coreVersion null", R"({"schema":"tavren-desktop-bootstrap.v1","coreVersion":null})"},
      {"schema a number", R"({"schema":1,"coreVersion":"3.0.0"})"},
      {"one-element array", R"(["tavren-desktop-bootstrap.v1"])"},
      {"seventeen-element array",
       R"(["tavren-desktop-bootstrap.v1","3.0.0",null,true,"ready","external","m",[true],["protected","d"],[],)"
       R"([0,0,null],[],[0,0,0,null],[],["connected",null,null],[false,false,false,null],1])"},
      {"duplicate observedAt after null", with(top, R"("observedAt":null,"observedAt":"2025-01-01T00:00:00Z")")},
      {"duplicate schema", R"({"schema":"a","schema":"b","coreVersion":"3.0.0"})"},
      {"status in capitals", with(top, R"("status":"Ready")")},
      {"status with a space", with(top, R"("status":"ready ")")},
      {"status a number", with(top, R"("status":0)")},
      {"status null", with(top, R"("status":null)")},
      {"status an array", with(top, R"("status":["ready"])")},
      {"enumeration object with a value", with(top, R"("status":{"ready":1})")},
      {"enumeration object with two members", with(top, R"("status":{"ready":null,"incompatible":null})")},
      {"enumeration object empty", with(top, R"("status":{})")},
      {"enumeration object with an unknown word", with(top, R"("status":{"Ready":null})")},
      {"unknown runtime source", with(top, R"("runtimeSource":"override")")},
      {"unknown protection state", with(top, R"("protection":{"state":"Protected"})")},
      {"statusReadSupported a string", with(top, R"("statusReadSupported":"true")")},
      {"statusReadSupported a number", with(top, R"("statusReadSupported":1)")},
      {"message null", with(top, R"("message":null)")},
      {"cloud null", with(top, R"("cloud":null)")},
      {"cloud without status", with(top, R"("cloud":{"detail":"x"})")},
      {"cloud a string", with(top, R"("cloud":"connected")")},
      {"cloud array form missing lastSyncAt", with(top, R"("cloud":["error",null])")},
      {"cloud array form of eleven", with(top, R"("cloud":["c",null,null,"d",null,null,null,null,null,null,1])")},
      {"apps null", with(top, R"("apps":null)")},
      {"apps an object", with(top, R"("apps":{})")},
      {"an app that is a string", with(top, R"("apps":["copilot"])")},
      {"app without protection", with(top, R"("apps":[{"id":"a","name":"A","kind":"k"}])")},
      {"app array form of six", with(top, R"("apps":[["a","A","k",true,"p",null]])")},
      {"bad value in the second list element",
       with(top, R"("apps":[{"id":"a","name":"A","kind":"k","protection":"p"},{"id":"b","name":1,"kind":"k","protection":"p"}])")},
      {"approval risk in capitals",
       with(top, R"("pendingApprovals":[{"id":"a","risk":"High","createdAt":"t","scope":"global"}])")},
      {"approval without scope", with(top, R"("pendingApprovals":[{"id":"a","risk":"high","createdAt":"t"}])")},
      {"approval array form of six", with(top, R"("pendingApprovals":[["a","h","t","s","low","c"]])")},
      {"receipt without createdAt", with(top, R"("recentReceipts":[{"id":"r"}])")},
      {"receipts array form of three", with(top, R"("receipts":[1,2,3])")},
      {"approvals array form of two", with(top, R"("approvals":[1,2])")},
      {"dashboard array form of five", with(top, R"("dashboard":[false,false,false,null,null])")},
      {"daemon array form of two", with(top, R"("daemon":[true,true])")},
      {"dashboard null", with(top, R"("dashboard":null)")},
      {"negative count", with(top, R"("receipts":{"total":-1})")},
      {"negative zero count", with(top, R"("receipts":{"total":-0})")},
      {"fraction count", with(top, R"("receipts":{"total":2.0})")},
      {"exponent count", with(top, R"("receipts":{"total":1e3})")},
      {"count above the maximum", with(top, R"("receipts":{"total":18446744073709551616})")},
      {"huge count", with(top, R"("approvals":{"pending":)" + std::string(5000, '9') + "}")},
      {"count as a string", with(top, R"("approvals":{"pending":"2"})")},
      {"count with a leading zero", with(top, R"("approvals":{"pending":02})")},
      {"trailing comma in an object", with(top, R"("message":"m",)")},
      {"trailing comma in an array", with(top, R"("apps":[],"x":[1,])")},
      {"missing comma", R"({"schema":"a" "coreVersion":"3.0.0"})"},
      {"missing colon", R"({"schema" "a","coreVersion":"3.0.0"})"},
      {"comment", with(top, R"(/* c */ "message":"m")")},
      {"single quotes", R"({'schema':'a','coreVersion':'3.0.0'})"},
      {"unescaped control character", with(top, "\"message\":\"a\tb\"")},
      {"invalid UTF-8 byte in a text", with(top, "\"message\":\"caf\xE9\"")},
      {"overlong UTF-8 in a text", with(top, "\"message\":\"\xC0\xAF\"")},
      {"UTF-8 encoded surrogate", with(top, "\"message\":\"\xED\xA0\x80\"")},
      {"UTF-8 above U+10FFFF", with(top, "\"message\":\"\xF4\x90\x80\x80\"")},
      {"truncated UTF-8 sequence", with(top, "\"message\":\"\xE2\x82\"")},
      {"invalid UTF-8 in an unknown value", with(top, "\"x\":\"\xFF\"")},
      {"number beyond a double in an unknown value", with(top, R"("x":1e400)")},
      {"invalid UTF-8 in a key", with(top, "\"\xFF\":1")},
      {"lone high surrogate escape", with(top, R"("message":"\ud800")")},
      {"lone low surrogate escape", with(top, R"("message":"\udc00x")")},
      {"unterminated string", R"({"schema":"tavren-desktop-bootstrap.v1","coreVersion":"3.0)"},
      {"unterminated object", R"({"schema":"tavren-desktop-bootstrap.v1","coreVersion":"3.0.0")"},
      {"nesting beyond the limit under an unknown key",
       with(top, R"("x":)" + std::string(200, '[') + std::string(200, ']'))},
      {"two megabytes of open brackets", std::string(2 * 1024 * 1024, '[')},
      {"two megabytes of open braces and keys", [] {
         // Built by a lambda called on the spot, as the std::string constructor that repeats can
         // repeat just one character. The result opens 150000 objects inside one another; a reader
         // that recursed without a depth limit could run out of stack here instead of returning an
         // error.
         std::string text;
         for (int i = 0; i < 150000; ++i) text += R"({"a":)";
         return text;
       }()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto bootstrap = parse_core_bootstrap(test.text);
    // Not fatal, so one run reports each case that was wrongly accepted. That is why the error is
    // looked at behind a check: error() may not be called on a result that holds a value.
    EXPECT_FALSE(bootstrap) << "read although it should fail";
    if (!bootstrap) {
      EXPECT_FALSE(bootstrap.error().description.empty());
      // Lines and columns count from 1, and even empty input must give a position in that range.
      EXPECT_GE(bootstrap.error().line, 1u);
      EXPECT_GE(bootstrap.error().column, 1u);
    }
  }
}

TEST(CoreBootstrapReader, RejectsARepeatedKeyInEveryRecord) {
  // One document per record, each with one known key given twice (the second value valid).
  const RejectedCase cases[] = {
      {"CoreBootstrap", with(top, R"("message":"a","message":"b")")},
      {"CoreDaemon", with(top, R"("daemon":{"running":true,"running":false})")},
      {"CoreProtection", with(top, R"("protection":{"detail":"a","detail":"a"})")},
      {"ProtectedApp",
       with(top, R"("apps":[{"id":"a","id":"b","name":"A","kind":"k","protection":"p"}])")},
      {"ApprovalSummary", with(top, R"("approvals":{"oldestPendingAt":null,"oldestPendingAt":null})")},
      {"ApprovalRequest",
       with(top, R"("pendingApprovals":[{"id":"a","risk":"low","risk":"low","createdAt":"t","scope":"global"}])")},
      {"ReceiptSummary", with(top, R"("receipts":{"total":1,"total":1})")},
      {"ReceiptItem", with(top, R"("recentReceipts":[{"id":"r","createdAt":"t","verified":true,"verified":true}])")},
      {"CloudSummary", with(top, R"("cloud":{"status":"connected","appliedRevision":"a","appliedRevision":"b"})")},
      {"CoreDashboard", with(top, R"("dashboard":{"sessionUrl":null,"sessionUrl":"http://127.0.0.1:1/"})")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto bootstrap = parse_core_bootstrap(test.text);
    ASSERT_FALSE(bootstrap);
    // The wording is checked too, because a refusal for some other reason, such as a slip in the
    // test text, would otherwise count as a pass.
    EXPECT_NE(bootstrap.error().description.find("duplicate field"), std::string::npos)
        << bootstrap.error().message();
  }
}

TEST(CoreBootstrapReader, ErrorsNameWhatWasExpectedAndWhere) {
  const struct {
    std::string text;
    // Part of the message, not all of it. Some parts hold the record's type name and its number of
    // array elements, so renaming a record or adding a field to it can call for a change here.
    std::string description_part;
    std::size_t line;
  } cases[] = {
      {"\"text\"", "struct CoreBootstrap", 1},
      {R"(["tavren-desktop-bootstrap.v1"])", "struct CoreBootstrap with 16 elements", 1},
      {"{\n\"schema\":\"s\",\n\"coreVersion\":\"3.0.0\",\n\"status\":\"Ready\"}", "variant identifier", 4},
      {"{\"schema\":\"s\",\n\"coreVersion\":\"3.0.0\",\n\"cloud\":{}}", "missing field `status`", 3},
      {"{\"schema\":\"s\",\"coreVersion\":\"3.0.0\",\"apps\":[1]}", "struct ProtectedApp", 1},
      {"{\"schema\":\"s\",\"coreVersion\":\"3.0.0\",\"apps\":[{\"id\":1}]}", "expected a string", 1},
      {"{\"schema\":\"s\",\"coreVersion\":\"3.0.0\",\"receipts\":[1,2]}", "struct ReceiptSummary with 4 elements", 1},
      {"{\"schema\":\"s\",\"coreVersion\":\"3.0.0\"}\n\nx", "syntax error", 3},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto bootstrap = parse_core_bootstrap(test.text);
    ASSERT_FALSE(bootstrap);
    EXPECT_NE(bootstrap.error().message().find(test.description_part), std::string::npos)
        << bootstrap.error().message();
    EXPECT_EQ(bootstrap.error().line, test.line) << bootstrap.error().message();
  }
}

TEST(CoreBootstrapReader, CopiesAreIndependent) {
  auto original = parse_core_bootstrap(read_core_test_data("bootstrap-full.json"));
  ASSERT_TRUE(original);
  // The changes below reach into a list element and a nested record. If the copy shared storage
  // with the original at either depth, the original would show them.
  CoreBootstrap copy = *original;
  copy.apps[0].name = "changed";
  copy.cloud.detail = "changed";
  EXPECT_EQ(original->apps[0].name, "Copilot");
  EXPECT_EQ(original->cloud.detail, "Policy synced.");
}

}  // namespace
}  // namespace tavren
