/*
 * Checks the texts and shared state that Core updates rest on: the timestamp format, the choice of
 * the reviewed Core version, and the controller that holds the update status. The first two are
 * mainly tables of inputs and expected results run through one function. The controller tests look
 * it up through a fake application, then use a second thread to show that its lock excludes others
 * and that a status is read whole.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rfc3339.h"
#include "support/fake_application.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/release.h"
#include "updates/update_time.h"

namespace tavren {
namespace {

using namespace std::chrono;

TEST(UpdateTimestamp, OffsetZeroAndTheShortestExactFraction) {
  const auto base = sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s;
  const struct {
    // Filling this field from nanoseconds compiles only where the system clock ticks at least that
    // finely, because a lossy duration conversion is not implicit.
    system_clock::duration fraction;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "2025-01-02T03:04:05+00:00"},
      {milliseconds(123), "2025-01-02T03:04:05.123+00:00"},
      {milliseconds(100), "2025-01-02T03:04:05.100+00:00"},
      {microseconds(123456), "2025-01-02T03:04:05.123456+00:00"},
      {microseconds(1), "2025-01-02T03:04:05.000001+00:00"},
      {nanoseconds(123456700), "2025-01-02T03:04:05.123456700+00:00"},
      {nanoseconds(1), "2025-01-02T03:04:05.000000001+00:00"},
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 100 ms stays .100, and
  // 123456700 ns needs all nine.
  for (const auto& test : cases) {
    const auto time = time_point_cast<system_clock::duration>(base + test.fraction);
    const std::string text = format_update_timestamp(time);
    EXPECT_EQ(text, test.text);
    EXPECT_EQ(parse_rfc3339(text), utc_time(time)) << text;
  }
  // This time is one millisecond before the epoch, so its count is negative. The seconds must be
  // rounded down, since cutting towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(format_update_timestamp(sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + milliseconds(999)),
            "1969-12-31T23:59:59.999+00:00");
}

TEST(ReviewedCoreVersion, FromTheBuildTextElseTheManifest) {
  // The manifest says 3.0.190 while the build texts name other versions, so the result shows which
  // source was used.
  const std::string manifest =
      R"({"schema":"orvel-tavren-desktop-release.v1","desktopVersion":"3.0.96","releaseChannel":"stable",)"
      R"("coreChannel":"stable","coreVersion":"3.0.190","coreCommit":"x"})";
  const struct {
    std::string name;
    std::string build_text;
    std::string manifest;
    // Empty when no version may come out. A build text that is present but unreadable does not
    // fall back to the manifest; only a blank one does.
    std::optional<std::string> text;
  } cases[] = {
      {"build text", "3.0.193", manifest, "3.0.193"},
      {"build text trimmed", " \t3.0.193\xE2\x80\x83", manifest, "3.0.193"},
      {"Python-style build text", "3.1.0a2", manifest, "3.1.0a2"},
      {"empty build text", "", manifest, "3.0.190"},
      {"blank build text", " \n ", manifest, "3.0.190"},
      {"unreadable build text ignores the manifest", "three", manifest, std::nullopt},
      {"manifest without coreVersion", "", R"({"coreCommit":"x"})", std::nullopt},
      {"manifest coreVersion not text", "", R"({"coreVersion":3})", std::nullopt},
      {"manifest coreVersion unreadable", "", R"({"coreVersion":"latest"})", std::nullopt},
      {"manifest not an object", "", R"(["3.0.190"])", std::nullopt},
      {"manifest not JSON", "", "{coreVersion: 3.0.190}", std::nullopt},
  };
  for (const auto& test : cases) {
    const auto reviewed = load_reviewed_core_version(test.build_text, test.manifest);
    EXPECT_EQ(reviewed.transform([](const ReviewedCoreVersion& value) { return value.text; }), test.text) << test.name;
    if (reviewed) {
      // The parsed version must agree with the text it is kept beside.
      EXPECT_EQ(reviewed->version, *parse_core_version(reviewed->text)) << test.name;
    }
  }
}

TEST(ReviewedCoreVersion, ThisBuildCarriesOneVersionForEveryCaller) {
  // The vector has its full size before the threads start, and each thread writes its own slot, so
  // the slots need no lock.
  std::vector<std::optional<ReviewedCoreVersion>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = get_reviewed_core_version(); });
  for (auto& thread : threads) thread.join();
  for (const auto& reviewed : seen) {
    ASSERT_TRUE(reviewed);
    EXPECT_EQ(*reviewed, seen.front());
  }
  EXPECT_EQ(seen.front()->text, "3.0.193");
  EXPECT_EQ(reviewed_core_commit_build_text().size(), 40u);
  // The empty build text forces the manifest to be used, which ties the embedded manifest to the
  // version in the build text.
  EXPECT_EQ(load_reviewed_core_version("", reviewed_release_manifest_text()).value().text, "3.0.193")
      << "the embedded manifest names the same Core";
}

TEST(CoreUpdateController, HoldsTheStatusAndTheRebindFlag) {
  testing::FakeApplication app;
  // Before the controller is managed the lookup gives null, so callers have to check it.
  EXPECT_EQ(get_core_update_controller_state(app), nullptr);
  auto controller = std::make_shared<CoreUpdateController>();
  ASSERT_TRUE(app.controllers().manage(controller));
  ASSERT_EQ(get_core_update_controller_state(app), controller);
  EXPECT_EQ(read_core_update_status(*controller), make_default_core_update_status());

  CoreUpdateStatus packaged{"packaged", "Bundled.", "3.0.193", std::nullopt, "2025-01-02T03:04:05+00:00", std::nullopt};
  set_core_update_status(*controller, packaged);
  EXPECT_EQ(read_core_update_status(*controller), packaged);

  EXPECT_FALSE(controller->take_rebind_pending());
  // Two marks before a take count as one, because this is a flag and not a counter.
  controller->mark_rebind_pending();
  controller->mark_rebind_pending();
  EXPECT_TRUE(controller->take_rebind_pending());
  EXPECT_FALSE(controller->take_rebind_pending()) << "one mark is taken once";

  std::unique_lock held(controller->update_lock());
  // The attempt runs on another thread because trying a standard mutex that the same thread
  // already holds is undefined.
  std::thread other([&] { EXPECT_FALSE(std::unique_lock(controller->update_lock(), std::try_to_lock).owns_lock()); });
  other.join();
}

TEST(CoreUpdateController, ReadersNeverSeeAHalfWrittenStatus) {
  CoreUpdateController controller;
  // The two statuses differ in every field, and their long messages differ in length and letter,
  // so a mixture of both would equal neither.
  const CoreUpdateStatus first{"checking", std::string(200, 'a'), "3.0.1", "3.0.2", "t1", "u1"};
  const CoreUpdateStatus second{"packaged", std::string(300, 'b'), "3.0.3", std::nullopt, "t2", std::nullopt};
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread writer([&] {
    for (int index = 0; index < 20000; ++index) controller.set_status(index % 2 ? first : second);
    done = true;
  });
  while (!done) {
    const auto status = controller.read_status();
    // The default status is allowed too, since the reader may look before the writer's first
    // store.
    if (status != first && status != second && status != make_default_core_update_status()) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tavren
