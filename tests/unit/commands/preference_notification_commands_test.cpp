// desktop_update_preferences and the three notification commands: the reply tables, the launch at
// login switch, the channel change and the notification service they reach.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/launch_at_login.h"
#include "commands/ipc_dispatcher.h"
#include "commands/notification_commands.h"
#include "commands/preference_commands.h"
#include "support/fake_application.h"
#include "unit/app/shell_fakes.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using testing::AnswerLog;

// Records every switch; fails when told to.
class RecordingLaunchAtLogin final : public LaunchAtLogin {
 public:
  // Both switches go through record, so one list keeps their order and one failure text serves for
  // both.
  std::expected<void, std::string> enable() override { return record("enable"); }
  std::expected<void, std::string> disable() override { return record("disable"); }
  bool is_enabled() const override { return false; }

  std::vector<std::string> calls;
  // While set, every switch returns this text as its error; reset it to let switches succeed
  // again.
  std::optional<std::string> failure;

 private:
  // The call is logged before the failure is looked at, so a switch that fails still appears in
  // calls.
  std::expected<void, std::string> record(std::string call) {
    calls.push_back(std::move(call));
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

// A notification service that shows and answers as the test says.
class ScriptedNotifications final : public NotificationFacility {
 public:
  // A refused notification is not stored, so shown counts only those that were accepted.
  std::expected<void, std::string> show(const DesktopNotification& notification,
                                        std::optional<NotificationResponder>) override {
    std::scoped_lock lock(mutex_);
    if (refuse) return std::unexpected(std::string("refused"));
    shown.push_back(notification);
    return {};
  }
  // Counts every question, so a test can tell that the permission was not read at all, and gives
  // the scripted answer whatever the argument.
  NotificationServiceAnswer ask_service(std::string_view) override {
    ++asked;
    return answer;
  }

  std::mutex mutex_;
  std::vector<DesktopNotification> shown;
  bool refuse = false;
  // Atomic because ask_service raises it without taking mutex_.
  std::atomic<int> asked{0};
  NotificationServiceAnswer answer = NotificationServiceAnswer::allows;
};

class NotifyingApplication final : public testing::FakeApplication {
 public:
  // The override is const but hands out a non-const pointer, which is why the member below is
  // mutable.
  NotificationFacility* notification_facility() const override { return &notifications; }
  mutable ScriptedNotifications notifications;
};

// Two ways lead to the commands: save calls the preferences task directly with a counted reset in
// place of the real one, invoke goes through the dispatcher by name. Both drain the runtime before
// they read the answer, so the tests can check the effects right after the call.
class SettingsCommandsTest : public testing::ResponderMisuseGuard {
 protected:
  void SetUp() override {
    ResponderMisuseGuard::SetUp();
    // Registered under the interface, which has to be named here because launch_ points to the
    // recording class. The test keeps its own share of the pointer to read calls later.
    app_.controllers().manage<LaunchAtLogin>(launch_);
    auto status = make_default_core_update_status();
    // Gives the channel tests a version to lose: without it, a cleared latest version would look
    // the same as an untouched one.
    status.latest_version = "3.2.0";
    app_.controllers().manage(std::make_shared<CoreUpdateController>(status));
  }

  // hide_on_close is the same in every value built here, so two results differ only by the three
  // arguments.
  DesktopPreferences preferences(bool launch, bool notifications, std::string channel = "stable") const {
    return {.launch_at_login = launch, .notifications = notifications, .hide_on_close = true,
            .update_channel = std::move(channel)};
  }

  // Expects exactly one answer for each save. With none, at(0) throws and the test fails there
  // instead of reading past the end.
  nlohmann::json save(const DesktopPreferences& preferences) {
    AnswerLog log;
    desktop_update_preferences_task(app_, log.responder(), runtime_.runtime, preferences,
                                    {.reset_desktop_update = [this](ApplicationHandle&) {
                                      ++resets_;
                                      return reset_result_;
                                    }});
    runtime_.drain();
    EXPECT_EQ(log.answers().size(), 1u);
    return nlohmann::json::parse(log.answers().at(0).json);
  }

  // Goes through the dispatcher with an empty argument object, so it also proves that the command
  // name is known there.
  nlohmann::json invoke(std::string_view command) {
    AnswerLog log;
    EXPECT_TRUE(handle_ipc_invoke(command, nlohmann::json::object(), app_, log.responder(), runtime_.runtime));
    runtime_.drain();
    EXPECT_EQ(log.answers().size(), 1u);
    return nlohmann::json::parse(log.answers().at(0).json);
  }

  std::optional<std::string> core_latest_version() {
    return read_core_update_status(*get_core_update_controller_state(app_)).latest_version;
  }

  static nlohmann::json reply(bool ok, std::string_view message) {
    return {{"ok", ok}, {"message", std::string(message)}};
  }

  NotifyingApplication app_;
  std::shared_ptr<RecordingLaunchAtLogin> launch_ = std::make_shared<RecordingLaunchAtLogin>();
  testing::ManualRuntime runtime_;
  int resets_ = 0;
  // Default-constructed, this is a success; a test stores an error here to make the reset fail.
  std::expected<void, std::string> reset_result_;
};

// Channel names are matched exactly, case included, and an empty one is no default. The empty call
// list and the missing file show that the check comes before both the switch and the store.
TEST_F(SettingsCommandsTest, AnUnsupportedChannelIsRefusedBeforeAnythingIsTouched) {
  for (const std::string channel : {"BETA", "alpha", "Stable", ""}) {
    EXPECT_EQ(save(preferences(true, true, channel)), reply(false, "Unsupported update channel.")) << channel;
  }
  EXPECT_TRUE(launch_->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(preferences_file_path(app_)));
}

// Three saves with launch at login off, off and on give disable, disable, enable: the switch is
// made on each save, not only when the value changes.
TEST_F(SettingsCommandsTest, EverySaveSwitchesLaunchAtLoginAndStoresThePreferences) {
  EXPECT_EQ(save(preferences(false, true)), reply(true, "Desktop preferences saved locally."));
  EXPECT_EQ(save(preferences(false, true)), reply(true, "Desktop preferences saved locally."));
  EXPECT_EQ(save(preferences(true, true)), reply(true, "Desktop preferences saved locally."));
  EXPECT_EQ(launch_->calls, (std::vector<std::string>{"disable", "disable", "enable"}))
      << "an unchanged value still asks the facility";
  EXPECT_EQ(load_preferences(app_)->preferences, preferences(true, true));
  // The first save has no stored file to compare with, so this also shows that the default channel
  // counts as stable.
  EXPECT_EQ(resets_, 0) << "same channel: no reset";
  EXPECT_EQ(core_latest_version(), "3.2.0");
}

// The steps run in the order switch, store, channel work, and a failure ends the save at that
// step. Both saves ask for beta, so a reset count of zero proves that the channel work was not
// reached.
TEST_F(SettingsCommandsTest, FailuresOfTheSwitchOrTheStoreAreReportedWithTheirTexts) {
  launch_->failure = "the autostart folder is read-only";
  EXPECT_EQ(save(preferences(true, true, "beta")),
            reply(false, "Could not update launch-at-login: the autostart folder is read-only"));
  EXPECT_FALSE(std::filesystem::exists(preferences_file_path(app_)));
  EXPECT_EQ(resets_, 0);

  launch_->failure.reset();
  // The application data directory is a file: the store fails after the switch went through.
  std::filesystem::create_directories(app_.app_data_dir().parent_path());
  // An ofstream creates no folders, hence the parent made first. The temporary closes at the end
  // of this statement, so the file is in place before the save.
  std::ofstream(app_.app_data_dir()) << "not a folder";
  const auto failed = save(preferences(true, true, "beta"));
  EXPECT_EQ(failed["ok"], false);
  // Only the start is compared, as the rest carries the error of the failed store.
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("Could not save Desktop preferences: "))
      << failed.dump();
  EXPECT_EQ(launch_->calls.back(), "enable") << "the switch stays as it was made";
  EXPECT_EQ(resets_, 0) << "no channel work after a failed store";
}

// The default stable to beta is the first change and beta back to stable the second, so resets_
// goes 0, 1, 2. The reset runs both times; only the Core's latest version depends on its status.
TEST_F(SettingsCommandsTest, AChannelChangeResetsTheDesktopUpdatesAndForgetsTheCoresLatestVersion) {
  EXPECT_EQ(save(preferences(false, true, "beta")), reply(true, "Desktop preferences saved locally."));
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(core_latest_version(), std::nullopt);

  // A Core updated outside this app keeps its latest version.
  auto controller = get_core_update_controller_state(app_);
  // Changes a copy and puts it back with set_core_update_status; editing the copy alone would
  // leave the controller as it was.
  auto status = read_core_update_status(*controller);
  // This status alone makes the difference: the same kind of channel change cleared 3.2.0 above
  // but leaves 3.3.0 here.
  status.status = "managed_externally";
  status.latest_version = "3.3.0";
  set_core_update_status(*controller, status);
  save(preferences(false, true, "stable"));
  EXPECT_EQ(resets_, 2);
  EXPECT_EQ(core_latest_version(), "3.3.0");
}

// The fault mended: a re-check thread that cannot start is reported instead of ending the process.
TEST_F(SettingsCommandsTest, AReCheckThatCannotStartIsAFailedSaveNotAnEndedProcess) {
  // The reset comes after the store, so its failure gives a reply with ok false although the new
  // channel is already on disk.
  reset_result_ = std::unexpected(std::string("no thread"));
  EXPECT_EQ(save(preferences(false, true, "beta")),
            reply(false,
                  "Desktop preferences were saved, but the update check on the new channel could not start: no thread"));
  EXPECT_EQ(load_preferences(app_)->preferences.update_channel, "beta");
}

// The permission is read only when a save turns notifications from off to on; other saves keep the
// plain reply.
TEST_F(SettingsCommandsTest, SwitchingNotificationsOnReadsThePermissionForTheReply) {
  EXPECT_EQ(save(preferences(false, true)), reply(true, "Desktop preferences saved locally."));
  EXPECT_EQ(app_.notifications.asked.load(), 0) << "defaults have notifications on: nothing switched on";
  const struct {
    NotificationServiceAnswer answer;
    std::string_view text;
  } cases[] = {
      {NotificationServiceAnswer::allows, "Preferences saved. The operating system allows notifications."},
      {NotificationServiceAnswer::blocks, "Preferences saved. Notifications remain blocked in system settings."},
      {NotificationServiceAnswer::unreadable, "Preferences saved. Check notification permission below and send a test."},
      {NotificationServiceAnswer::not_offered,
       "Preferences saved. Check notification permission below and send a test."},
  };
  for (const auto& item : cases) {
    // Turns notifications off first, so that the next save is a real switch-on. Without it, the
    // second case would go from on to on and get the plain reply.
    save(preferences(false, false));
    app_.notifications.answer = item.answer;
    EXPECT_EQ(save(preferences(false, true)), reply(true, item.text)) << item.text;
  }
}

TEST_F(SettingsCommandsTest, TheTestNotificationNeedsNotificationsOnAndPassesTheSendersText) {
  EXPECT_EQ(invoke("desktop_test_notification"),
            reply(true, "A test notification was requested. If it does not appear, check your system notification "
                        "settings. You can always open the inbox from the tray."))
      << "no preferences file: notifications are on";
  // An assertion that stops the test, since the next line takes the first element.
  ASSERT_EQ(app_.notifications.shown.size(), 1u);
  const auto& shown = app_.notifications.shown[0];
  EXPECT_EQ(shown.title, "Orvel Tavren notification test");
  EXPECT_EQ(shown.body, "Open Orvel Tavren to review local approvals. The tray inbox is always available.");
  ASSERT_TRUE(shown.action);
  EXPECT_EQ(shown.action->label, "Open inbox");

  app_.notifications.refuse = true;
  EXPECT_EQ(invoke("desktop_test_notification"),
            reply(false, "The notification could not be sent. Check your system notification settings."));

  // Written straight to the store, past the preferences command, so the test command must read the
  // stored value itself.
  ASSERT_TRUE(save_preferences(app_, preferences(false, false)));
  // The service would accept again, so the unchanged count below is due to the preference and not
  // to a refusal.
  app_.notifications.refuse = false;
  EXPECT_EQ(invoke("desktop_test_notification"), reply(false, "Turn on notifications before sending a test."));
  EXPECT_EQ(app_.notifications.shown.size(), 1u) << "nothing sent with notifications off";

  // Notifications must be on again, or the command would answer with the request to turn them on
  // before it reached the sender.
  ASSERT_TRUE(save_preferences(app_, preferences(false, true)));
  AnswerLog log;
  // The sender throws instead of returning an error. The task must turn that into a reply of its
  // own, and the text "gone" does not appear in it.
  desktop_test_notification_task(app_, log.responder(), runtime_.runtime,
                                 [](ApplicationHandle&) -> std::expected<void, std::string> {
                                   throw std::runtime_error("gone");
                                 });
  runtime_.drain();
  EXPECT_EQ(nlohmann::json::parse(log.answers().at(0).json),
            reply(false, "Desktop could not request a test notification."));
}

// Only allows gives ok true; the other answers are failed requests, each with a text that says
// what the user can do next.
TEST_F(SettingsCommandsTest, ThePermissionRequestTellsWhatThePermissionMeans) {
  const struct {
    NotificationServiceAnswer answer;
    bool ok;
    std::string_view text;
  } cases[] = {
      {NotificationServiceAnswer::allows, true, "The operating system allows Orvel Tavren notifications."},
      {NotificationServiceAnswer::blocks, false,
       "Notifications are blocked by the operating system. Open system notification settings to change this."},
      {NotificationServiceAnswer::unreadable, false,
       "Desktop cannot read notification permission on this system. Check your system notification settings and "
       "send a test."},
      {NotificationServiceAnswer::not_offered, false,
       "Notification permission is unavailable in this environment. Open the inbox from the tray."},
  };
  for (const auto& item : cases) {
    app_.notifications.answer = item.answer;
    EXPECT_EQ(invoke("desktop_request_notification_permission"), reply(item.ok, item.text)) << item.text;
  }
  // None of the four service answers above leads to this text, so the mapping is asked directly.
  EXPECT_EQ(notification_permission_reply(NotificationPermission::not_requested),
            (std::pair<bool, std::string_view>{false,
                                               "Notification permission was not granted. You can request it again."}));
}

// First the choice of command by desktop name, then the whole task with a recording opener that
// starts nothing.
TEST_F(SettingsCommandsTest, NotificationSettingsOpenWhereTheDesktopIsKnown) {
  using platform::OpenerCommand;
  // The name may be a colon-separated list, as in "ubuntu:GNOME", and case counts: "gnome" finds
  // no command.
  const struct {
    std::string desktop;
    std::optional<OpenerCommand> command;
  } cases[] = {
      {"GNOME", OpenerCommand{"gnome-control-center", {"notifications"}}},
      {"ubuntu:GNOME", OpenerCommand{"gnome-control-center", {"notifications"}}},
      {"KDE", OpenerCommand{"systemsettings", {"kcm_notifications"}}},
      {"XFCE", std::nullopt},
      {"", std::nullopt},
      {"gnome", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(notification_settings_command(item.desktop), item.command) << item.desktop;
  }

  const std::string opened(notification_settings_opened_text);
  const std::string failed(notification_settings_failed_text);
  // runs is the number of commands handed to the opener: one even when the start fails, none for
  // XFCE, where there is no command to try.
  const struct {
    std::string desktop;
    std::expected<void, platform::OpenerFailure> start;
    std::string message;
    std::size_t runs;
  } roads[] = {
      {"GNOME", {}, opened, 1},
      {"GNOME", std::unexpected(platform::OpenerFailure::rejected), opened, 1},  // its exit is its own
      {"KDE", std::unexpected(platform::OpenerFailure::could_not_start), failed, 1},
      {"XFCE", {}, failed, 0},
  };
  for (const auto& road : roads) {
    auto opener = std::make_shared<testing::RecordingOpener>();
    opener->answer(road.start);
    AnswerLog log;
    desktop_open_notification_settings_task(log.responder(), runtime_.runtime, opener, road.desktop);
    runtime_.drain();
    // The expected ok follows from the text: true only where the message is the opened one.
    EXPECT_EQ(nlohmann::json::parse(log.answers().at(0).json), reply(road.message == opened, road.message))
        << road.desktop;
    EXPECT_EQ(opener->commands().size(), road.runs) << road.desktop;
  }
}

}  // namespace
}  // namespace tavren
