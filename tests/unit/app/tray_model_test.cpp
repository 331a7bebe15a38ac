// What the tray shows for a Core state, worked out without a tray: the status table, the tools,
// cloud and summary texts, the approval entries, the item labels, the version order and the
// notifications a sequence of refreshes is due.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/tray_model.h"

namespace tavren {
namespace {

// The time stays text, so a test can also pass one that doesn't parse.
ApprovalRequest approval(std::string id, std::string created_at) {
  ApprovalRequest request;
  request.id = std::move(id);
  request.created_at = std::move(created_at);
  return request;
}

// The id is the same for each tool, as the tool texts are checked for their counts and not for
// names.
ProtectedApp tool(bool detected, std::string protection) {
  ProtectedApp app;
  app.id = "copilot";
  app.detected = detected;
  app.protection = std::move(protection);
  return app;
}

// Ready, protected, the daemon running, nothing pending, no tools, cloud not connected, observed.
CoreBootstrap healthy() {
  CoreBootstrap bootstrap;
  bootstrap.schema = std::string(core_bootstrap_schema);
  bootstrap.core_version = "3.0.193";
  bootstrap.status = RuntimeStatus::ready;
  bootstrap.protection.state = ProtectionState::protected_;
  bootstrap.daemon.running = true;
  bootstrap.cloud.status = "not_connected";
  bootstrap.observed_at = "2025-03-01T09:30:00Z";
  return bootstrap;
}

// Applies the change to a fresh healthy bootstrap, so a case differs from the healthy one just in
// the fields it names, and no case can affect another.
CoreBootstrap with(const std::function<void(CoreBootstrap&)>& change) {
  CoreBootstrap bootstrap = healthy();
  change(bootstrap);
  return bootstrap;
}

// Cases in which two rules could apply show their order: protection that is not configured wins
// over three pending approvals, while with protection in place the approvals set the line. A
// stopped daemon is enough to turn a protected state into one that needs attention.
TEST(TrayModelTest, TheStatusLineFollowsTheTableInItsOrder) {
  // Used where the list of approvals and the count in approvals.pending disagree. The larger one
  // is shown: 3 entries against a count of 1 give 3, and 2 entries against a count of 5 give 5.
  const std::vector<ApprovalRequest> three = {approval("a", "2025-03-01T09:00:00Z"), approval("b", "2025-03-01T09:01:00Z"),
                                              approval("c", "2025-03-01T09:02:00Z")};
  struct Case {
    const char* name;
    CoreBootstrap bootstrap;
    std::string status;
    TrayStatusKind kind;
    // False for the unavailable and incompatible states, true for unfinished setup. The inbox
    // label depends on it: without a usable model it says that the count is unavailable.
    bool usable;
  };
  const Case cases[] = {
      {"setup required", with([](auto& b) { b.status = RuntimeStatus::setup_required; }), "Finish protection setup",
       TrayStatusKind::setup, true},
      {"runtime unavailable", with([](auto& b) { b.status = RuntimeStatus::runtime_unavailable; }),
       "Local protection is unavailable", TrayStatusKind::unavailable, false},
      {"incompatible", with([](auto& b) { b.status = RuntimeStatus::incompatible; }), "Core update required",
       TrayStatusKind::update_required, false},
      {"not configured, even with approvals pending", with([&](auto& b) {
         b.protection.state = ProtectionState::not_configured;
         b.pending_approvals = three;
       }),
       "Finish protection setup", TrayStatusKind::setup, true},
      {"protected", healthy(), "Protected", TrayStatusKind::protected_, true},
      {"protected with the daemon stopped", with([](auto& b) { b.daemon.running = false; }),
       "Protection needs attention", TrayStatusKind::attention, true},
      {"one pending", with([](auto& b) { b.approvals.pending = 1; }), "1 approval needs review",
       TrayStatusKind::attention, true},
      {"three entries beat a count of one", with([&](auto& b) {
         b.pending_approvals = three;
         b.approvals.pending = 1;
       }),
       "3 approvals need review", TrayStatusKind::attention, true},
      {"a count of five beats two entries", with([&](auto& b) {
         b.pending_approvals = {three[0], three[1]};
         b.approvals.pending = 5;
       }),
       "5 approvals need review", TrayStatusKind::attention, true},
      {"attention required, nothing pending", with([](auto& b) { b.status = RuntimeStatus::attention_required; }),
       "Protection needs attention", TrayStatusKind::attention, true},
      {"ready but degraded", with([](auto& b) { b.protection.state = ProtectionState::degraded; }),
       "Protection needs attention", TrayStatusKind::attention, true},
  };
  for (const auto& test : cases) {
    const TrayModel model = build_tray_model(test.bootstrap);
    EXPECT_EQ(model.status_text, test.status) << test.name;
    EXPECT_EQ(model.kind, test.kind) << test.name;
    EXPECT_EQ(model.usable, test.usable) << test.name;
    // The title is a fixed prefix and the status line, so a new status text changes both.
    EXPECT_EQ(model.title, "Orvel Tavren — " + test.status) << test.name;
  }
}

TEST(TrayModelTest, PendingApprovalsShowInTheSummaryAndTheInboxItem) {
  // The list holds three approvals and the count says one. The number, the summary and the inbox
  // label must agree on three.
  const TrayModel model = build_tray_model(with([](auto& b) {
    b.pending_approvals = {approval("a", "2025-03-01T09:00:00Z"), approval("b", "2025-03-01T09:01:00Z"),
                           approval("c", "2025-03-01T09:02:00Z")};
    b.approvals.pending = 1;
  }));
  EXPECT_EQ(model.pending, 3u);
  EXPECT_TRUE(model.summary_text.starts_with("3 pending · ")) << model.summary_text;
  EXPECT_EQ(route_inbox_label(model), "Review 3 pending approvals");

  struct Case {
    std::uint64_t pending;
    bool usable;
    const char* label;
  };
  // The label's forms, without a bootstrap: none pending, one in the singular, several, and an
  // unusable model, whose 4 must not show.
  for (const auto& [pending, usable, label] : {Case{0, true, "Review approvals"}, Case{1, true, "Review 1 pending approval"},
                                               Case{2, true, "Review 2 pending approvals"},
                                               Case{4, false, "Review approvals (count unavailable)"}}) {
    // The label is worked out from these two fields, so the rest of the model can keep its
    // defaults.
    TrayModel shown;
    shown.pending = pending;
    shown.usable = usable;
    EXPECT_EQ(route_inbox_label(shown), label) << pending << " pending, usable " << usable;
  }
}

// The second number counts the detected tools, the first those among them whose protection reads
// protected in any letter case. In the mixed case the undetected tool drops out; of the two left,
// PROTECTED counts and unprotected doesn't, which gives 1/2. A search for the word inside the text
// would count both.
TEST(TrayModelTest, ToolsCountDetectedOnesAndProtectionInAnyCase) {
  struct Case {
    std::vector<ProtectedApp> apps;
    const char* text;
  };
  const Case cases[] = {
      {{}, "No protected tools detected"},
      {{tool(false, "protected")}, "No protected tools detected"},
      {{tool(true, "PROTECTED"), tool(true, "unprotected"), tool(false, "protected")}, "1/2 tools protected"},
      {{tool(true, "Protected"), tool(true, "protected")}, "2/2 tools protected"},
  };
  for (const auto& test : cases) EXPECT_EQ(tray_tools_text(test.apps), test.text);
}

// The status is matched letter for letter, unlike the protection of a tool: ERROR in capitals gets
// the text for a state that could not be checked, and its detail is not shown. For a connected
// cloud the text is joined from parts in a fixed order: the bundle received, the revision applied
// or the time acknowledged, the rollout, then the sync error.
TEST(TrayModelTest, TheCloudTextFollowsTheCoresStatusExactly) {
  struct Case {
    const char* name;
    std::function<void(CloudSummary&)> change;
    const char* text;
  };
  // Empty values are not treated alike. An empty bundle or revision reads as unknown and an empty
  // rollout adds nothing, while an empty acknowledgement time or sync error still adds its label
  // with nothing after it. A detail made of spaces, a tab and a no-break space counts as blank, so
  // trimming ASCII spaces alone would not be enough.
  const Case cases[] = {
      {"error with a detail", [](auto& c) { c.status = "error"; c.detail = "Token expired"; }, "Token expired"},
      {"error with blank detail", [](auto& c) { c.status = "error"; c.detail = " \t\u00a0 "; }, "Cloud needs attention"},
      {"error in capitals", [](auto& c) { c.status = "ERROR"; c.detail = "Token expired"; },
       "Cloud state could not be checked"},
      {"syncing", [](auto& c) { c.status = "syncing"; }, "Cloud pairing pending"},
      {"not connected", [](auto& c) { c.status = "not_connected"; }, "Cloud not connected"},
      {"unknown", [](auto& c) { c.status = "unknown"; }, "Cloud state could not be checked"},
      {"connected, nothing more", [](auto& c) { c.status = "connected"; },
       "Cloud connected · received unknown · applied unknown"},
      {"connected, empty bundle and revision", [](auto& c) {
         c.status = "connected";
         c.policy_bundle_version = "";
         c.applied_revision = "";
       },
       "Cloud connected · received unknown · applied unknown"},
      {"connected, applied", [](auto& c) {
         c.status = "connected";
         c.policy_bundle_version = "b-42";
         c.applied_revision = "r7";
         // The revision r7 is known, so this time stays out of the text; it is shown when there is
         // no revision to name.
         c.policy_last_ack_at = "2025-03-01T09:00:00Z";
       },
       "Cloud connected · received b-42 · applied r7"},
      {"connected, revision unknown, acknowledged", [](auto& c) {
         c.status = "connected";
         // The word unknown counts as no revision, so the text falls back to the acknowledgement
         // time. With neither of them it says applied unknown.
         c.applied_revision = "unknown";
         c.policy_last_ack_at = "2025-03-01T09:00:00Z";
       },
       "Cloud connected · received unknown · acknowledged at 2025-03-01T09:00:00Z"},
      {"connected, acknowledged with an empty time", [](auto& c) {
         c.status = "connected";
         c.policy_last_ack_at = "";
       },
       "Cloud connected · received unknown · acknowledged at "},
      {"connected, empty rollout adds nothing", [](auto& c) {
         c.status = "connected";
         c.policy_rollout_state = "";
       },
       "Cloud connected · received unknown · applied unknown"},
      {"connected, rollout in capitals", [](auto& c) {
         c.status = "connected";
         // The rollout is matched by exact case too: Enforcing is not the known enforcing, so it
         // gets the label for an unknown rollout.
         c.policy_rollout_state = "Enforcing";
       },
       "Cloud connected · received unknown · applied unknown · Policy rollout unknown"},
      {"connected, sync error, empty too", [](auto& c) {
         c.status = "connected";
         c.policy_rollout_state = "paused";
         c.policy_sync_error = "";
       },
       "Cloud connected · received unknown · applied unknown · Policy paused · error "},
  };
  for (const auto& test : cases) {
    // Built anew for each case, so a field set by one case doesn't carry over into the next.
    CloudSummary cloud = make_default_cloud_summary();
    test.change(cloud);
    EXPECT_EQ(tray_cloud_text(cloud), test.text) << test.name;
  }

  struct Rollout {
    const char* state;
    const char* label;
  };
  // A known state gets a label of its own, except that enforced and enforcing share one, which
  // speaks of a request and doesn't claim that the policy is in force. A state outside the table,
  // such as live, gives the unknown label and is not shown as raw text.
  for (const auto& [state, label] : {Rollout{"draft", "Policy draft"}, Rollout{"stale", "Policy stale"},
                                     Rollout{"paused", "Policy paused"}, Rollout{"pending", "Policy pending"},
                                     Rollout{"rejected", "Policy rejected"}, Rollout{"simulated", "Policy simulated"},
                                     Rollout{"enforced", "Policy enforcement requested"},
                                     Rollout{"enforcing", "Policy enforcement requested"},
                                     Rollout{"pending_approval", "Policy pending approval"},
                                     Rollout{"rollback_available", "Policy rollback available"},
                                     Rollout{"live", "Policy rollout unknown"}}) {
    CloudSummary cloud = make_default_cloud_summary();
    cloud.status = "connected";
    cloud.policy_rollout_state = state;
    EXPECT_EQ(tray_cloud_text(cloud), std::string("Cloud connected · received unknown · applied unknown · ") + label)
        << state;
  }
}

// The summary carries a pending count or a blocked count, not both: with 2 pending and 4 blocked,
// the 4 is left out. Their places differ as well. The pending count opens the line, while the
// blocked count comes after the tools.
TEST(TrayModelTest, TheSummaryHasItsThreeFormsAndTheObservationTime) {
  struct Case {
    const char* name;
    CoreBootstrap bootstrap;
    const char* summary;
  };
  // A missing observation time and an empty one are told apart: the first is reported as
  // unavailable, the second leaves the words last checked with nothing after them.
  const Case cases[] = {
      {"nothing pending or blocked", healthy(),
       "No protected tools detected · Cloud not connected · last checked 2025-03-01T09:30:00Z"},
      {"blocked today", with([](auto& b) {
         b.receipts.blocked_today = 4;
         b.apps = {tool(true, "protected")};
       }),
       "1/1 tools protected · 4 blocked today · Cloud not connected · last checked 2025-03-01T09:30:00Z"},
      {"pending wins over blocked", with([](auto& b) {
         b.receipts.blocked_today = 4;
         b.approvals.pending = 2;
       }),
       "2 pending · No protected tools detected · Cloud not connected · last checked 2025-03-01T09:30:00Z"},
      {"no observation time", with([](auto& b) { b.observed_at.reset(); }),
       "No protected tools detected · Cloud not connected · observation time unavailable"},
      {"an empty observation time", with([](auto& b) { b.observed_at = ""; }),
       "No protected tools detected · Cloud not connected · last checked "},
  };
  for (const auto& test : cases) EXPECT_EQ(build_tray_model(test.bootstrap).summary_text, test.summary) << test.name;
}

TEST(TrayModelTest, EntriesComeFromTheFirstTwentyApprovalsWithReadableTimes) {
  CoreBootstrap bootstrap = healthy();
  bootstrap.pending_approvals = {approval("utc", "2025-03-01T09:30:00.250Z"), approval("bad", "yesterday"),
                                 approval("offset", "2025-03-01T10:30:00+01:00"), approval("", "2025-03-01T09:30:01Z"),
                                 approval("before-1970", "1969-12-31T23:59:59.500Z")};
  // With the five above, 25 approvals are pending, more than the 20 that are looked at.
  for (int index = 0; index < 20; ++index) {
    bootstrap.pending_approvals.push_back(approval("late-" + std::to_string(index), "2025-03-02T00:00:00Z"));
  }
  const TrayModel model = build_tray_model(bootstrap);
  ASSERT_GE(model.entries.size(), 4u);
  // 09:30:00 UTC on that day is 1,740,821,400 seconds after the start of 1970; in milliseconds,
  // with the fraction of 250, that gives the number here.
  EXPECT_EQ(model.entries[0], (TrayApprovalEntry{"utc", 1740821400250}));
  // 10:30 at one hour ahead of UTC is 09:30 UTC. The unreadable approval before it leaves no gap,
  // so this one is at index 1. It is 250 ms earlier than the entry before it, so entries keep the
  // order of the list and are not sorted by time.
  EXPECT_EQ(model.entries[1], (TrayApprovalEntry{"offset", 1740821400000})) << "the offset is honoured";
  EXPECT_EQ(model.entries[2], (TrayApprovalEntry{"", 1740821401000})) << "kept here; never announced";
  // Half a second before 1970: the whole seconds give -1000 and the fraction adds 500. The time
  // therefore has to be signed, and the fraction is added, not subtracted.
  EXPECT_EQ(model.entries[3], (TrayApprovalEntry{"before-1970", -500}));
  // 20 examined: the unreadable one counts, so 15 of the late ones follow.
  EXPECT_EQ(model.entries.size(), 4u + 15u);
  // The numbering starts at late-0, so the fifteenth is late-14; late-15 to late-19 lie past the
  // limit.
  EXPECT_EQ(model.entries.back().id, "late-14");
  // The count covers the whole list, 5 and 20. Neither the limit of 20 nor the unreadable time
  // lowers it.
  EXPECT_EQ(model.pending, 25u);
}

TEST(TrayModelTest, AnUnknownCoreHasItsOwnLines) {
  // The argument says whether Core is known to be too old. It changes the status line, the title
  // and the kind.
  const TrayModel unknown = make_core_unknown_tray_model(false);
  EXPECT_EQ(unknown.status_text, "Local protection state is unknown");
  EXPECT_EQ(unknown.summary_text, "Cloud state could not be checked · local protection state is unknown");
  EXPECT_EQ(unknown.title, "Orvel Tavren — Local protection state is unknown");
  EXPECT_EQ(unknown.kind, TrayStatusKind::unavailable);
  EXPECT_FALSE(unknown.usable);
  EXPECT_EQ(unknown.pending, 0u);
  EXPECT_TRUE(unknown.entries.empty());
  const TrayModel too_old = make_core_unknown_tray_model(true);
  EXPECT_EQ(too_old.status_text, "Core update required");
  EXPECT_EQ(too_old.title, "Orvel Tavren — Core update required");
  EXPECT_EQ(too_old.kind, TrayStatusKind::update_required);
  // An unusable model hides its count, so the 0 it holds is not taken to mean that nothing is
  // waiting.
  EXPECT_EQ(route_inbox_label(too_old), "Review approvals (count unavailable)");
}

// A phase of installing, checking or ready decides the label over what available says; with idle
// or failed, available decides. The label's flag is false while an install or a check is under way
// and true otherwise. Phases are matched by exact case, so Installing with nothing available gives
// the plain check label.
TEST(TrayModelTest, TheUpdateLabelFollowsTheDesktopPhaseFirst) {
  struct Case {
    bool available;
    const char* phase;
    TrayUpdateLabel label;
  };
  const Case cases[] = {
      {true, "installing", {"Updating Orvel Tavren…", false}},
      {false, "installing", {"Updating Orvel Tavren…", false}},
      {true, "checking", {"Checking for updates…", false}},
      {false, "ready", {"Restart to update Orvel Tavren", true}},
      {true, "idle", {"Update Orvel Tavren", true}},
      {true, "failed", {"Update Orvel Tavren", true}},
      {false, "idle", {"Check for Updates…", true}},
      {false, "Installing", {"Check for Updates…", true}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(choose_tray_update_label(test.available, test.phase), test.label) << test.phase << " " << test.available;
  }
}

TEST(TrayModelTest, ANewerVersionIsOneThatReadsAndRanksHigher) {
  struct Case {
    // A missing or unreadable version on either side makes the answer false, so no update is
    // offered on a guess. Words such as three and latest are unreadable, and so is empty text.
    std::optional<std::string_view> current;
    std::optional<std::string_view> latest;
    bool newer;
  };
  // For one version number the order is alpha, release candidate, release, then post releases, and
  // 3.1.1a1 still ranks above 3.1.0.post1. Numbers are compared as numbers: post10 is newer than
  // post2, though it sorts before it as text. The part after the plus sign ranks too, so build.6
  // is newer than build.5, where semantic versioning would call them equal.
  const Case cases[] = {
      {"3.0.1", "3.0.2", true},
      {"3.0.2", "3.0.1", false},
      {"3.0.1", "3.0.1", false},
      {"3.0.1", "3.0.1.post1", true},
      {"3.0.1.post1", "3.0.1.post2", true},
      {"3.0.1.post2", "3.0.1.post10", true},
      {"3.0.1.post1", "3.0.1", false},
      {"3.0.1+build.5", "3.0.1+build.6", true},
      {"3.0.1+build.6", "3.0.1+build.5", false},
      {"3.1.0a2", "3.1.0", true},
      {"3.1.0", "3.1.0a2", false},
      {"3.1.0a2", "3.1.0rc1", true},
      {"3.1.0.post1", "3.1.1a1", true},
      {std::nullopt, "3.0.2", false},
      {"3.0.1", std::nullopt, false},
      {"3.0.1", "latest", false},
      {"three", "3.0.2", false},
      {"", "3.0.2", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_newer_version(test.current, test.latest), test.newer)
        << test.current.value_or("(none)") << " -> " << test.latest.value_or("(none)");
  }
}

// Gives the length in UTF-16 units, the measure in which the tray limits are checked. It expects
// valid UTF-8 and doesn't test for it.
std::size_t utf16_length(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    // Bytes of the form 10xxxxxx continue a character that was counted at its first byte.
    if ((byte & 0xC0) == 0x80) continue;
    // A first byte from 0xF0 up begins a four-byte character, which lies above U+FFFF and needs a
    // surrogate pair. U+1F600 is the bytes F0 9F 98 80: the first adds 2 and the other three add
    // nothing.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The text comes out on one line: line breaks, the Unicode ones included, and control characters
// such as 0x7F become spaces, and a run of them becomes one. Nothing is escaped or removed as
// markup. A cut is marked with an ellipsis, which counts towards the limit.
TEST(TrayModelTest, TrayTextsAreOneBoundedLineOfPlainText) {
  struct Case {
    const char* name;
    // Two of the literals below are split after their hex escape. Such an escape takes in all the
    // hex digits that follow, and the e and the d after it would be read as part of the number.
    std::string text;
    std::size_t limit;
    std::string plain;
  };
  // The limits are traced in UTF-16 units. With a limit of 5, abcdef keeps four letters beside the
  // ellipsis. With a limit of 4, three units are left beside it: ab takes two, and the character
  // outside the BMP needs two more, so it is dropped whole and the result is one unit short of the
  // limit.
  const Case cases[] = {
      {"ampersands and markup stay as they are", "Tom & Jerry <b>&amp;</b> _x_", 200, "Tom & Jerry <b>&amp;</b> _x_"},
      {"line breaks become one space each run", "first\r\nsecond\n\n\tthird", 200, "first second third"},
      {"other breaks too", "a\u2028b\u2029c\u0085d\x7f" "e", 200, "a b c d e"},
      {"bad bytes become replacement characters", "ok\xff" "done", 200, "ok\uFFFDdone"},
      {"a text at the limit stays whole", "abcde", 5, "abcde"},
      {"a longer text ends with an ellipsis within the limit", "abcdef", 5, "abcd…"},
      {"a character outside the BMP counts twice", "ab\U0001F600cd", 4, "ab…"},
      {"a cut never splits a character", "aéé", 2, "a…"},
  };
  for (const auto& test : cases) EXPECT_EQ(tray_plain_text(test.text, test.limit), test.plain) << test.name;

  // A 2000-character cloud detail with a line break in it, in the summary item and the tooltip.
  CoreBootstrap bootstrap = healthy();
  // The error status brings the detail into the cloud text, and through it into the summary.
  bootstrap.cloud.status = "error";
  bootstrap.cloud.detail = "Sync failed & retried\n" + std::string(2000, 'x');
  const TrayModel model = build_tray_model(bootstrap);
  const std::string item = tray_plain_text(model.summary_text, tray_menu_text_limit);
  EXPECT_LE(utf16_length(item), tray_menu_text_limit);
  // One space stands where the detail had its line break, and the ampersand is not doubled or
  // escaped.
  EXPECT_TRUE(item.starts_with("No protected tools detected · Sync failed & retried xxx")) << item;
  EXPECT_TRUE(item.ends_with("…"));
  EXPECT_EQ(item.find('\n'), std::string::npos);
  const std::string tooltip = tray_plain_text(std::string(tray_title_prefix) + std::string(300, 'y'), tray_tooltip_limit);
  // Exactly the limit and not just below it: each y takes one unit, so the cut never has to stop
  // early for a wider character.
  EXPECT_EQ(utf16_length(tooltip), tray_tooltip_limit);
}

// A usable model with these approvals pending.
TrayModel pending_model(std::vector<TrayApprovalEntry> entries, TrayStatusKind kind = TrayStatusKind::attention) {
  TrayModel model;
  model.usable = true;
  // Follows the entries, so an empty list also means that nothing is pending.
  model.pending = entries.size();
  model.entries = std::move(entries);
  model.kind = kind;
  return model;
}

TrayModel unusable_model(TrayStatusKind kind) {
  TrayModel model;
  model.usable = false;
  model.kind = kind;
  return model;
}

// Puts a decision into one string for comparing: none, or the title, with a mark after it when the
// request carries the inbox action.
std::string notified(const std::optional<NotificationRequest>& request) {
  if (!request) return "none";
  return request->title + (request->inbox_action ? " [inbox]" : "");
}

TEST(TrayModelTest, ARefreshSequenceNotifiesEachNewApprovalOnceAndWorseStatesOnce) {
  // Keeps the announced ids across the whole sequence, while last holds the model just before, to
  // which the new kind is compared.
  ApprovalAnnouncements announced;
  std::optional<TrayModel> last;
  const auto refresh = [&](TrayModel model) {
    // The decision has to come before last is replaced. With the new model on both sides, a worse
    // kind would look unchanged and no attention notice would be sent.
    auto due = decide_tray_notification(announced, last, model);
    last = std::move(model);
    return notified(due);
  };
  const TrayApprovalEntry a{"a", 1000}, b{"b", 2000}, c{"c", 3000};
  struct Step {
    const char* name;
    TrayModel model;
    const char* notification;
  };
  // The order of the steps matters, as each builds on the state left by those before. Two new
  // approvals give one notice between them, and c alone is enough for another. Going from
  // attention to a required update is a turn for the worse and notifies once; the way back is
  // silent, since a, b and c are still known. At the end, a has been gone from the list for two
  // refreshes and is still not announced again.
  const Step steps[] = {
      {"first: protected, nothing pending", pending_model({}, TrayStatusKind::protected_), "none"},
      {"two approvals", pending_model({a, b}), "Orvel Tavren needs a decision [inbox]"},
      {"the same two again", pending_model({a, b}), "none"},
      {"a third", pending_model({a, b, c}), "Orvel Tavren needs a decision [inbox]"},
      {"Core update required", unusable_model(TrayStatusKind::update_required), "Orvel Tavren needs attention"},
      {"still required", unusable_model(TrayStatusKind::update_required), "none"},
      {"back down to attention", pending_model({a, b, c}), "none"},
      {"protected again", pending_model({}, TrayStatusKind::protected_), "none"},
      {"unavailable", unusable_model(TrayStatusKind::unavailable), "Orvel Tavren needs attention"},
      {"an approval seen before comes back", pending_model({a}), "none"},
  };
  for (const auto& step : steps) EXPECT_EQ(refresh(step.model), step.notification) << step.name;
}

TEST(TrayModelTest, TheFirstUsableRefreshWithPendingApprovalsNotifiesEvenWithoutTimes) {
  ApprovalAnnouncements announced;
  TrayModel model;
  model.usable = true;
  model.pending = 2;  // no entry has a readable time
  // No earlier model and no baseline: with no ids to compare, the count of 2 is enough for a
  // notice.
  EXPECT_EQ(notified(decide_tray_notification(announced, std::nullopt, model)),
            "Orvel Tavren needs a decision [inbox]");
  // The baseline is taken by now, so the count alone no longer notifies; it would take an id that
  // is new.
  EXPECT_EQ(notified(decide_tray_notification(announced, model, model)), "none");

  // An unusable model never sends the decision, and the first refresh never the attention one.
  ApprovalAnnouncements fresh;
  TrayModel unusable = pending_model({{"x", 1}});
  unusable.usable = false;
  unusable.kind = TrayStatusKind::update_required;
  EXPECT_EQ(notified(decide_tray_notification(fresh, std::nullopt, unusable)), "none");
  // An unusable refresh must not take the baseline. If it did, the first usable one would no
  // longer notify for approvals without readable times.
  EXPECT_FALSE(fresh.baseline_taken());
}

// Announced ids wait in a queue of limited length with the oldest in front. For an id that is no
// longer in it, the time decides: it has to be later than the watermark, the latest time among the
// ids pushed out. That keeps the memory bounded without announcing old approvals again.
TEST(TrayModelTest, BadIdsAreNeverAnnouncedAndTheQueueSlidesWithItsWatermark) {
  ApprovalAnnouncements announced;
  // The baseline: nothing pending.
  EXPECT_FALSE(announced.take(pending_model({})));
  // Two approvals are pending, but after the baseline it takes an id of 1 to 256 bytes to announce
  // something.
  EXPECT_FALSE(announced.take(pending_model({{"", 5}, {std::string(257, 'i'), 6}})))
      << "ids of 0 or 257 bytes are skipped";
  // The longest id that is accepted. Its time, 7, becomes the first watermark when it is pushed
  // out below.
  EXPECT_TRUE(announced.take(pending_model({{std::string(256, 'i'), 7}})));
  // The two skipped ids left no trace in the queue, and there is no watermark until something has
  // been pushed out.
  EXPECT_TRUE(announced.queue().size() == 1 && !announced.watermark());

  // 256 more with times 1000 to 1255 push the first ones out; the watermark is the latest time
  // that slid out.
  std::vector<TrayApprovalEntry> many;
  for (int index = 0; index < 256; ++index) many.push_back({"id-" + std::to_string(index), 1000 + index});
  // With the long id already queued this makes 257 ids, one too many, so the long id goes and id-0
  // comes to the front.
  EXPECT_TRUE(announced.take(pending_model(many)));
  EXPECT_EQ(announced.queue().size(), announced_approvals_limit);
  EXPECT_EQ(announced.queue().front().id, "id-0");
  EXPECT_EQ(announced.watermark(), 7);

  // 1256 is later than the watermark of 7, so the id is taken, and it pushes out id-0 with its
  // time of 1000.
  EXPECT_TRUE(announced.take(pending_model({{"id-256", 1256}})));
  EXPECT_EQ(announced.queue().front().id, "id-1");
  EXPECT_EQ(announced.watermark(), 1000) << "the larger of the old watermark and the time that slid out";

  // id-0 slid out: it is not announced again unless its time is later than every evicted one.
  EXPECT_FALSE(announced.take(pending_model({{"id-0", 1000}})));
  EXPECT_FALSE(announced.take(pending_model({{"id-0", 999}})));
  // The comparison is strict: 1000 equals the watermark and was refused, while 1001 passes. The
  // queue is full, so taking id-0 back pushes out id-1.
  EXPECT_TRUE(announced.take(pending_model({{"id-0", 1001}})));
  // A queued id stays known whatever time it comes with.
  EXPECT_FALSE(announced.take(pending_model({{"id-100", 5000}})));
}

}  // namespace
}  // namespace tavren
