/*
 * Checks how a Core's bootstrap answer becomes a desktop snapshot and then JSON. An answer is
 * parsed into a CoreBootstrap, joined with the preferences and written out, and the text is
 * compared with stored golden files. Snapshots without an answer are built from a message, and
 * their current time is masked before the comparison. The table tests start from a small valid
 * bootstrap, change it and look at the effect. Further tests cover the policy observation with its
 * sample age, reading and writing RFC 3339 times, and trimming.
 */
#include "core/desktop_snapshot.h"

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "core/preferences.h"
#include "test_data.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::read_core_test_data;

// Checks the shape only, not whether the date exists. It is used with regex_match, which must
// cover the whole text, so a fraction of a second or an offset other than Z does not pass.
const std::regex rfc3339_whole_seconds(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// The writers add no final line break, but a stored file may end with one. Only one is removed, so
// a second would still show up as a difference.
std::string golden(const std::string& name) {
  std::string text = read_core_test_data(name);
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

CoreBootstrap bootstrap_from(const std::string& text) {
  auto bootstrap = parse_core_bootstrap(text);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
  // the test goes on with an empty bootstrap.
  if (!bootstrap) ADD_FAILURE() << bootstrap.error().message();
  return bootstrap.value_or(CoreBootstrap{});
}

// Holds just enough for a test to build on. The schema has to be the known one, since
// summarize_policy_observation gives nothing for another, and a fixed observed_at keeps the
// current time out of the result.
CoreBootstrap minimal_bootstrap() {
  CoreBootstrap bootstrap;
  bootstrap.schema = std::string(core_bootstrap_schema);
  bootstrap.core_version = "3.0.193";
  bootstrap.observed_at = "2025-03-01T09:30:15Z";
  return bootstrap;
}

// The written snapshot with its `checkedAt` value, which must be the current time in whole
// seconds, replaced by "<now>".
std::string with_checked_at_masked(const DesktopSnapshot& snapshot) {
  // Checked before masking, because the comparison with the golden file can no longer see the real
  // value.
  EXPECT_TRUE(std::regex_match(snapshot.checked_at, rfc3339_whole_seconds)) << snapshot.checked_at;
  // Works on a copy, so the caller can go on using its snapshot with the real time.
  DesktopSnapshot masked = snapshot;
  masked.checked_at = "<now>";
  return serialize_desktop_snapshot(masked);
}

TEST(DesktopSnapshot, FullBootstrapIsWrittenWithNineteenMembers) {
  const DesktopSnapshot snapshot =
      snapshot_from_bootstrap(bootstrap_from(read_core_test_data("bootstrap-full.json")), make_default_preferences());
  // Compares the text itself, so the order of the members and the spacing count as much as the
  // values.
  EXPECT_EQ(serialize_desktop_snapshot(snapshot), golden("snapshot-full.json"));
  const auto json = desktop_snapshot_to_json(snapshot);
  EXPECT_EQ(json.size(), 19u);
  // The members have to stay in the order in which they are written: with sorted keys "cloud"
  // would come before "schema".
  EXPECT_EQ(json.items().begin().key(), "schema");
  // The session address comes last. It is also the one member that can be missing, which gives 18
  // members in place of 19.
  EXPECT_EQ((--json.end()).key(), "dashboardSessionUrl");
}

TEST(DesktopSnapshot, WithoutSessionTheAddressKeyIsLeftOut) {
  // Preferences are spelled out here, so the golden text shows that the caller's values are the
  // ones written.
  DesktopPreferences preferences{.launch_at_login = true, .notifications = false, .hide_on_close = true,
                                 .update_channel = "beta"};
  DesktopSnapshot snapshot =
      snapshot_from_bootstrap(bootstrap_from(read_core_test_data("bootstrap-without-session.json")), preferences);
  // The bootstrap has no say in the Core update status, so the snapshot starts with the default
  // one.
  EXPECT_EQ(snapshot.core_update, make_default_core_update_status());
  // The caller puts the current Core update status in place of the default.
  snapshot.core_update = CoreUpdateStatus{
      "packaged", "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.",
      "3.0.193", std::nullopt, "2025-03-01T08:00:00Z", std::nullopt};
  EXPECT_EQ(serialize_desktop_snapshot(snapshot), golden("snapshot-without-session.json"));
  EXPECT_EQ(desktop_snapshot_to_json(snapshot).size(), 18u);
}

// The message can be handed over as an owned string or as a view, and both ways must lead to the
// same document.
TEST(DesktopSnapshot, UnavailableSnapshotMakesNoProtectionClaim) {
  const DesktopSnapshot owned = unavailable_snapshot("Orvel Tavren Core was not found", make_default_preferences());
  const DesktopSnapshot borrowed =
      unavailable_snapshot_from_text(std::string_view("Orvel Tavren Core was not found"), make_default_preferences());
  EXPECT_EQ(with_checked_at_masked(owned), golden("snapshot-unavailable.json"));
  EXPECT_EQ(with_checked_at_masked(borrowed), golden("snapshot-unavailable.json"));
  EXPECT_EQ(desktop_snapshot_to_json(owned).size(), 18u);
  // An unknown Core version keeps its key and is written as null, unlike the session address,
  // whose key is dropped.
  EXPECT_TRUE(desktop_snapshot_to_json(owned)["coreVersion"].is_null());
}

TEST(DesktopSnapshot, IncompatibleSnapshotCarriesTheVersionAndUpdateStatus) {
  DesktopPreferences preferences = make_default_preferences();
  preferences.hide_on_close = false;
  // The members are given by position: status, message, current version, latest version, last
  // check, last update. The last four are all optional texts, so swapping two of them would still
  // compile and only the golden file would notice.
  const CoreUpdateStatus update{"failed", "The Core update check did not finish.", "2.4.1", "3.0.193",
                                std::nullopt, std::nullopt};
  const DesktopSnapshot snapshot =
      incompatible_snapshot("This Orvel Tavren Core version is not compatible with Desktop.", "2.4.1", preferences, update);
  EXPECT_EQ(with_checked_at_masked(snapshot), golden("snapshot-incompatible.json"));

  // The Core may be too old to tell its version. The snapshot is still marked incompatible, with
  // the version left unset.
  const DesktopSnapshot without_contract = incompatible_snapshot(
      "The installed Orvel Tavren Core does not provide the Desktop bootstrap contract.", std::nullopt, preferences,
      make_default_core_update_status());
  EXPECT_EQ(without_contract.status, "incompatible");
  EXPECT_FALSE(without_contract.core_version);
}

// There are two measures of a missing text. The message and the protection detail are replaced
// only when they have no characters at all, so a single space stays. The cloud texts count as
// missing when they consist of white space only.
TEST(DesktopSnapshot, FillsGapsOfTheCoreAnswer) {
  const struct {
    std::string name;
    // Each case pairs a change to the bootstrap with a check of the snapshot, so a rule and its
    // expected effect stand together.
    std::function<void(CoreBootstrap&)> change;
    std::function<void(const DesktopSnapshot&)> check;
  } cases[] = {
      {"empty message", [](CoreBootstrap& b) { b.message = ""; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.message, "Orvel Tavren local state loaded."); }},
      {"message of one space stays", [](CoreBootstrap& b) { b.message = " "; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.message, " "); }},
      {"empty protection detail", [](CoreBootstrap& b) { b.protection.detail = ""; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.protection_detail, "Orvel Tavren Core returned no protection detail."); }},
      {"protection detail of spaces stays", [](CoreBootstrap& b) { b.protection.detail = "  "; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.protection_detail, "  "); }},
      {"cloud status in capitals", [](CoreBootstrap& b) { b.cloud.status = "Connected"; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.status, "unknown"); }},
      {"cloud status with a space", [](CoreBootstrap& b) { b.cloud.status = "syncing "; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.status, "unknown"); }},
      {"every cloud state word is kept", [](CoreBootstrap& b) { b.cloud.status = "syncing"; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.status, "syncing"); }},
      {"not_connected with a blank detail",
       [](CoreBootstrap& b) {
         // This state has its own sentence for a blank detail, which tells the user that the cloud
         // is optional. The other states tested share a general one.
         b.cloud.status = "not_connected";
         b.cloud.detail = " \xE3\x80\x80";  // a space and an ideographic space
       },
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.cloud.detail, "Cloud is optional. Local protection remains available without it.");
       }},
      {"error with an empty detail",
       [](CoreBootstrap& b) {
         b.cloud.status = "error";
         b.cloud.detail = "";
       },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.detail, "Cloud state could not be checked."); }},
      {"unknown status maps before the detail rule",
       [](CoreBootstrap& b) {
         // The capitals make this an unknown state, and that is settled first, so the blank detail
         // gets the general sentence and not the one for not_connected.
         b.cloud.status = "NOT_CONNECTED";
         b.cloud.detail = "";
       },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.detail, "Cloud state could not be checked."); }},
      {"detail with surrounding spaces stays", [](CoreBootstrap& b) { b.cloud.detail = "  Paused by admin.  "; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.detail, "  Paused by admin.  "); }},
      {"workspace name of spaces becomes null",
       [](CoreBootstrap& b) { b.cloud.workspace_name = "   "; },
       [](const DesktopSnapshot& s) {
         // The name stays in the JSON as null. The policy hash in the next case differs: without a
         // value its key is not written at all.
         EXPECT_FALSE(s.cloud.workspace_name);
         EXPECT_TRUE(desktop_snapshot_to_json(s)["cloud"]["workspaceName"].is_null());
       }},
      {"policy hash of spaces is left out",
       [](CoreBootstrap& b) { b.cloud.policy_bundle_hash = " \t"; },
       [](const DesktopSnapshot& s) { EXPECT_FALSE(desktop_snapshot_to_json(s)["cloud"].contains("policyBundleHash")); }},
      {"optional cloud texts are trimmed",
       [](CoreBootstrap& b) { b.cloud.applied_revision = "\n r42 \n"; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.cloud.applied_revision, "r42"); }},
      {"no observedAt gives the current time", [](CoreBootstrap& b) { b.observed_at.reset(); },
       [](const DesktopSnapshot& s) { EXPECT_TRUE(std::regex_match(s.checked_at, rfc3339_whole_seconds)) << s.checked_at; }},
      {"empty observedAt stays empty", [](CoreBootstrap& b) { b.observed_at = ""; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.checked_at, ""); }},
      {"session address is carried unchanged",
       [](CoreBootstrap& b) { b.dashboard.session_url = "not even a URL"; },
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.dashboard_session_url, "not even a URL"); }},
  };
  for (const auto& test : cases) {
    // The checks sit inside lambdas without a message of their own, so the trace is what names the
    // failing case.
    SCOPED_TRACE(test.name);
    CoreBootstrap bootstrap = minimal_bootstrap();
    // These three texts are filled in so that only the field a case changes can set off a
    // replacement.
    bootstrap.message = "m";
    bootstrap.protection.detail = "d";
    bootstrap.cloud.detail = "c";
    test.change(bootstrap);
    // The bootstrap is moved into the snapshot and not used again; the next round builds a new
    // one.
    test.check(snapshot_from_bootstrap(std::move(bootstrap), make_default_preferences()));
  }
}

TEST(DesktopSnapshot, CloudWithoutOptionalTextsHasFourKeysInOrder) {
  CoreBootstrap bootstrap = minimal_bootstrap();
  // Starts from an untouched summary, so the optional cloud texts are absent.
  bootstrap.cloud = CloudSummary{};
  bootstrap.cloud.status = "syncing";
  const auto cloud = desktop_snapshot_to_json(snapshot_from_bootstrap(bootstrap, make_default_preferences()))["cloud"];
  // Two of the absent texts appear as null, while the remaining optional ones have no key.
  // Comparing the dumped text checks their order as well.
  EXPECT_EQ(cloud.dump(), R"({"status":"syncing","workspaceName":null,"lastSyncAt":null,"detail":"Cloud state could not be checked."})");
}

// The absent versions and times are written as null here and not left out, so a reader finds all
// six keys.
TEST(CoreUpdateStatus, DefaultIsWrittenWithNulls) {
  EXPECT_EQ(serialize_core_update_status(make_default_core_update_status()),
            R"({"status":"idle","message":"Core alpha updates are checked automatically.","currentVersion":null,)"
            R"("latestVersion":null,"lastCheckedAt":null,"lastUpdatedAt":null})");
}

// A text that is not UTF-8 (from a Core's error output, say) never makes a writer fail: the
// bytes become U+FFFD and the document stays valid JSON.
TEST(SnapshotWriters, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Each of the two bad bytes gets its own replacement character, which is EF BF BD in UTF-8, so
  // the two bytes grow to six. The space after \xfe also ends the hex escape.
  const std::string broken = "Core said \xff\xfe here";
  const std::string replaced = "Core said \xEF\xBF\xBD\xEF\xBF\xBD here";
  DesktopPreferences preferences = make_default_preferences();
  preferences.update_channel = broken;
  CoreUpdateStatus status = make_default_core_update_status();
  status.message = broken;
  struct Case {
    const char* name;
    std::string text;
    // Picks the broken text out of the parsed document, since the three writers put it under
    // different keys.
    std::function<std::string(const nlohmann::json&)> field;
  };
  // The writers run while this table is being built. One that threw on a bad byte would therefore
  // end the test before the first case is looked at.
  const Case cases[] = {
      {"snapshot", serialize_desktop_snapshot(unavailable_snapshot(broken, preferences)),
       [](const nlohmann::json& json) { return json["message"].get<std::string>(); }},
      {"Core update status", serialize_core_update_status(status),
       [](const nlohmann::json& json) { return json["message"].get<std::string>(); }},
      {"stored preferences", serialize_stored_preferences(preferences),
       [](const nlohmann::json& json) { return json["updateChannel"].get<std::string>(); }},
  };
  for (const auto& test : cases) {
    // With exceptions turned off, a parse error gives a discarded value, so the failure can be
    // reported with its name and text. The parser refuses invalid UTF-8, so passing also shows
    // that the bytes were replaced.
    const auto parsed = nlohmann::json::parse(test.text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << test.name << ": " << test.text;
    EXPECT_EQ(test.field(parsed), replaced) << test.name;
  }
}

// Evidence counts as reported only when its text is present, the status is not incompatible and
// the observation does not lie in the future. Otherwise it is "unknown", and the observation
// itself is still given. Only another schema, compared exactly, gives no observation at all.
TEST(PolicyObservation, SummarisesTheCoresPolicyEvidence) {
  // A fixed time in place of the clock makes the expected ages exact.
  const auto now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 9h + 30min;  // 09:30:00Z
  const struct {
    std::string name;
    std::function<void(CoreBootstrap&)> change;
    std::optional<std::string> expected_json;  // none: no observation
  } cases[] = {
      {"usable with both evidence texts", [](CoreBootstrap&) {},
       R"({"contractVersion":"tavren-desktop-bootstrap.v1","sampleAgeSeconds":90,"liveStatusSupported":true,)"
       R"("runtimeState":"ready","protectionState":"protected","cloudState":"connected","receivedEvidence":"reported",)"
       R"("appliedEvidence":"reported"})"},
      {"another schema", [](CoreBootstrap& b) { b.schema = "tavren-desktop-bootstrap.v2"; }, std::nullopt},
      {"schema differing in case", [](CoreBootstrap& b) { b.schema = "Tavren-desktop-bootstrap.v1"; }, std::nullopt},
      {"incompatible status", [](CoreBootstrap& b) { b.status = RuntimeStatus::incompatible; },
       R"({"contractVersion":"tavren-desktop-bootstrap.v1","sampleAgeSeconds":90,"liveStatusSupported":true,)"
       R"("runtimeState":"incompatible","protectionState":"protected","cloudState":"connected",)"
       R"("receivedEvidence":"unknown","appliedEvidence":"unknown"})"},
      {"a minute in the future", [](CoreBootstrap& b) { b.observed_at = "2025-03-01T09:31:00Z"; },
       R"({"contractVersion":"tavren-desktop-bootstrap.v1","sampleAgeSeconds":null,"liveStatusSupported":true,)"
       R"("runtimeState":"ready","protectionState":"protected","cloudState":"connected",)"
       R"("receivedEvidence":"unknown","appliedEvidence":"unknown"})"},
      {"blank bundle version, capital cloud state", [](CoreBootstrap& b) {
         // Four changes are made at once to show that they act separately: the blank version
         // affects the received evidence only, while the applied evidence is still reported under
         // setup_required.
         b.cloud.policy_bundle_version = "  ";
         b.cloud.status = "Connected";
         b.status_read_supported = false;
         b.status = RuntimeStatus::setup_required;
       },
       R"({"contractVersion":"tavren-desktop-bootstrap.v1","sampleAgeSeconds":90,"liveStatusSupported":false,)"
       R"("runtimeState":"setup_required","protectionState":"protected","cloudState":"unknown",)"
       R"("receivedEvidence":"unknown","appliedEvidence":"reported"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    CoreBootstrap bootstrap = minimal_bootstrap();
    // The age is written as 90 and not 91: the fraction is cut off, not rounded.
    bootstrap.observed_at = "2025-03-01T09:28:29.3Z";  // 90.7 s before now
    bootstrap.status_read_supported = true;
    bootstrap.status = RuntimeStatus::ready;
    bootstrap.protection.state = ProtectionState::protected_;
    bootstrap.cloud.status = "connected";
    bootstrap.cloud.policy_bundle_version = "2025.02.27-1";
    bootstrap.cloud.applied_revision = "r42";
    test.change(bootstrap);
    const auto observation = summarize_policy_observation(bootstrap, now);
    // Such a case ends here, because there is no observation to write as JSON.
    if (!test.expected_json) {
      EXPECT_FALSE(observation);
      continue;
    }
    ASSERT_TRUE(observation);
    EXPECT_EQ(policy_observation_to_json(*observation).dump(), *test.expected_json);
  }
}

// Offsets are applied before subtracting: 07:28:30-01:00 is 08:28:30 in UTC, which is 61 minutes
// and 30 seconds before 09:30, so 3690. Half a second ahead truncates to an age of 0, while a full
// second ahead gives none.
TEST(PolicyObservation, SampleAgeFollowsTheObservationTime) {
  const auto now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 9h + 30min;  // 09:30:00Z
  const struct {
    std::optional<std::string> observed_at;
    std::optional<std::uint64_t> age;
  } cases[] = {
      {"2025-03-01T09:28:29.3Z", 90},
      {"2025-03-01t09:28:29.999999999999z", 90},
      {"2025-03-01 09:28:30Z", 90},
      {"2025-03-01T10:28:30+01:00", 90},
      {"2025-03-01T07:28:30-01:00", 3690},
      {"2025-03-01T09:30:00.5Z", 0},  // less than a second ahead
      {"2025-03-01T09:30:01Z", std::nullopt},
      {"2025-03-01T09:30:00Z", 0},
      {"2025-02-28T09:30:00Z", 86400},
      {"not a time", std::nullopt},
      {"2025-02-30T09:30:00Z", std::nullopt},
      {"2025-03-01T09:30:00", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    CoreBootstrap bootstrap = minimal_bootstrap();
    bootstrap.observed_at = test.observed_at;
    const auto observation = summarize_policy_observation(bootstrap, now);
    // The observation is there even when the time is missing or unreadable; only its age is
    // absent.
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->sample_age_seconds, test.age) << test.observed_at.value_or("<none>");
  }
}

// Every year the format can write counts: a time centuries away is neither wrapped round into a
// recent one nor a fault.
TEST(PolicyObservation, SampleAgeOfTimesFarFromNow) {
  using std::chrono::sys_days;
  using std::chrono::year;
  const auto now = sys_days(year(2025) / 6 / 16) + 9h + 30min;  // 09:30:00Z
  // Works out the expected age in whole seconds, which have room for any of these years. The time
  // must lie before now, since a negative count would turn into a huge unsigned number.
  const auto age_since = [&](std::chrono::sys_seconds then) {
    return static_cast<std::uint64_t>((now - then).count());
  };
  // A 64-bit count of nanoseconds wraps after about 584.5 years. That would bring 2609-11-01 back
  // to April 2025, shortly before now, and give a future time a believable age.
  const struct {
    std::string observed_at;
    // The time of 12:00:00.75 in the year 1600 is expected as if it were 12:00:01, because cutting
    // off the age's fraction loses the remaining quarter of a second. The offset of +23:59 is
    // subtracted and leads from year 0 into the year before it.
    std::optional<std::uint64_t> age;
  } cases[] = {
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"9999-12-31T23:59:60Z", std::nullopt},
      {"2825-03-14T09:20:12Z", std::nullopt},
      {"2609-11-01T00:00:00Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"1677-09-21T00:12:44Z", age_since(sys_days(year(1677) / 9 / 21) + 12min + 44s)},
      {"1677-09-21T00:12:43Z", age_since(sys_days(year(1677) / 9 / 21) + 12min + 43s)},
      {"1600-02-29T12:00:00.75Z", age_since(sys_days(year(1600) / 2 / 29) + 12h + 1s)},  // truncated
      {"0001-01-01T00:00:00Z", age_since(sys_days(year(1) / 1 / 1))},
      {"0000-01-01T00:00:00+23:59", age_since(sys_days(year(0) / 1 / 1) - 23h - 59min)},
  };
  for (const auto& test : cases) {
    CoreBootstrap bootstrap = minimal_bootstrap();
    bootstrap.status = RuntimeStatus::ready;
    bootstrap.cloud.policy_bundle_version = "2025.06.01-1";
    bootstrap.observed_at = test.observed_at;
    const auto observation = summarize_policy_observation(bootstrap, now);
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->sample_age_seconds, test.age) << test.observed_at;
    // A time in the future has no age, and then the received evidence does not count either,
    // although the bundle version is set.
    EXPECT_EQ(observation->received_evidence, test.age ? "reported" : "unknown") << test.observed_at;
  }
}

// The result holds whole UTC seconds and a separate fraction in nanoseconds. Digits after the
// ninth are dropped, so .1234567891 reads as 123456789 ns. The offset is subtracted, so 05:30 at
// +05:30 is midnight, and second 60 runs on into the next day.
TEST(Rfc3339, ReadsValidTimesAndRejectsOthers) {
  using std::chrono::sys_days;
  const UtcTime midnight{sys_days(std::chrono::year(2024) / 2 / 29)};
  const struct {
    std::string text;
    // A date that does not exist is refused and not carried over: 2023-02-29 does not become 1
    // March. The form is strict too, so the seconds, two-digit fields and the colon in the offset
    // are required, and no space may surround the text.
    std::optional<UtcTime> expected;
  } cases[] = {
      {"2024-02-29T00:00:00Z", midnight},
      {"2024-02-29T00:00:00.123456789Z", UtcTime{midnight.seconds, std::chrono::nanoseconds(123456789)}},
      {"2024-02-29T00:00:00.1234567891Z", UtcTime{midnight.seconds, std::chrono::nanoseconds(123456789)}},
      {"2024-02-29T05:30:00+05:30", midnight},
      {"2024-02-28T23:59:60Z", midnight},  // a leap second
      {"2024-02-29T00:00:00-00:00", midnight},
      // The first and last times the format can write, and both ends of what nanoseconds since
      // 1970 could hold.
      {"0000-01-01T00:00:00+23:59", UtcTime{sys_days(std::chrono::year(0) / 1 / 1) - 23h - 59min}},
      {"9999-12-31T23:59:60-23:59", UtcTime{sys_days(std::chrono::year(10000) / 1 / 1) + 23h + 59min}},
      {"1677-09-21T00:12:43.145224191Z",
       UtcTime{sys_days(std::chrono::year(1677) / 9 / 21) + 12min + 43s, std::chrono::nanoseconds(145224191)}},
      {"2262-04-11T23:47:16.854775808Z",
       UtcTime{sys_days(std::chrono::year(2262) / 4 / 11) + 23h + 47min + 16s, std::chrono::nanoseconds(854775808)}},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T00:60:00Z", std::nullopt},
      {"2024-02-29T00:00:00.Z", std::nullopt},
      {"2024-02-29T00:00:00+0530", std::nullopt},
      {"2024-02-29T00:00:00+24:00", std::nullopt},
      {"2024-02-29T00:00Z", std::nullopt},
      {"2024-2-29T00:00:00Z", std::nullopt},
      {"2024-02-29X00:00:00Z", std::nullopt},
      {" 2024-02-29T00:00:00Z", std::nullopt},
      {"2024-02-29T00:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(parse_rfc3339(test.text), test.expected) << test.text;
  }
}

// The fractions take part before anything is cut off. From base + 0.3 s to base - 0.5 s is -0.8 s,
// which gives 0, where rounding down would give -1. The last case is just over 89.3 s back and
// gives -89.
TEST(Rfc3339, WholeSecondsBetweenTwoTimesTruncateTowardZero) {
  using std::chrono::nanoseconds;
  const std::chrono::sys_seconds base{std::chrono::seconds(1'000'000)};
  const struct {
    UtcTime later;
    long long seconds;
  } cases[] = {
      {UtcTime{base + 90s, nanoseconds(700'000'000)}, 90},
      {UtcTime{base + 91s, nanoseconds(0)}, 90},  // 90.7 s
      {UtcTime{base, nanoseconds(300'000'000)}, 0},
      {UtcTime{base - 1s, nanoseconds(500'000'000)}, 0},  // 0.8 s before
      {UtcTime{base - 1s, nanoseconds(0)}, -1},           // 1.3 s before
      {UtcTime{base - 90s, nanoseconds(999'999'999)}, -89},
  };
  // The fraction of 0.3 s makes the subtraction borrow from the whole seconds in those cases where
  // the later time has a smaller fraction.
  const UtcTime earlier{base, nanoseconds(300'000'000)};
  for (const auto& test : cases) {
    EXPECT_EQ(whole_seconds_between(earlier, test.later).count(), test.seconds)
        << test.later.seconds.time_since_epoch().count() << "." << test.later.fraction.count();
  }
  const auto far_past = parse_rfc3339("0000-01-01T00:00:00Z");
  const auto far_future = parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(far_past && far_future);
  // The span is one nanosecond short of 10000 years. These have 3652425 days of 86400 s, or
  // 315569520000 s, so cutting off the fraction leaves one second less.
  EXPECT_EQ(whole_seconds_between(*far_past, *far_future).count(), 315'569'519'999LL);
  // Swapping the arguments changes only the sign, since truncation goes toward zero on both sides.
  EXPECT_EQ(whole_seconds_between(*far_future, *far_past).count(), -315'569'519'999LL);
}

// The 999 ms are cut off and do not round up to :04, and single digits are padded with a zero.
TEST(Rfc3339, FormatsWholeUtcSeconds) {
  const auto time = std::chrono::sys_days(std::chrono::year(2025) / 1 / 9) + 7h + 5min + 3s + 999ms;
  EXPECT_EQ(format_rfc3339_utc(time), "2025-01-09T07:05:03Z");
  EXPECT_EQ(format_rfc3339_utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

// White space is removed at both ends only, and a text with nothing left becomes nullopt. A byte
// that is not valid UTF-8 is no white space, so " \xFF " keeps it and loses just the spaces around
// it.
TEST(TrimOptionalText, TrimsUnicodeWhiteSpace) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\r\v\f", std::nullopt},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", std::nullopt},  // no-break, em and ideographic spaces
      {"  Orvel Labs \xE2\x80\xA9", "Orvel Labs"},
      {"a b", "a b"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // a zero-width space is not white space
      {" \xFF ", "\xFF"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(trim_optional_text(test.text), test.expected) << test.text.value_or("<none>");
  }
}

}  // namespace
}  // namespace tavren
