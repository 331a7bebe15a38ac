/*
 * Exercises the single-instance protocol from claim to hand-over, with the later launch played by
 * a second claim in this process, by the test binary started again, or by a forked child under
 * another user id. The first claim of an identifier becomes primary and has to listen before a
 * secondary can deliver its command line. Further tests cover the message decoding and the choice
 * of the private folder, including the folders that must be refused.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/user_session.h"
#include "shell_test_support.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tavren {

// Each way to fail has its own exit code, so the parent test can tell them apart: 3 for no claim,
// 4 for not being secondary, 5 for a hand-over that did not succeed in five seconds. argv[2]
// exists because main checks argc before calling this.
int testing::run_second_launch(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  auto instance = SingleInstance::claim(argv[2]);
  if (!instance) return 3;
  if ((*instance)->role() != SingleInstance::Role::secondary) return 4;
  SecondLaunch launch;
  // The first three entries are the program, the switch and the identifier. For "--second-launch
  // id first url" the launch carries "first" and "url".
  for (int i = 3; i < argc; ++i) launch.arguments.emplace_back(argv[i]);
  // A fixed value that is not the real working directory, so the primary's copy can only have come
  // from the message.
  launch.working_directory = "/work/dir";
  return (*instance)->hand_over(launch, std::chrono::seconds(5)) ? 0 : 5;
}

namespace {

// A private runtime directory and an identifier of its own for each test.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // The process id separates test binaries running at once, and the counter separates tests
    // within one binary: process 4242 gets "org.orvel.tavren.test-4242-1", then "-2".
    identifier_ = "org.orvel.tavren.test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  tavren::testing::TempDir runtime_;
  std::string identifier_;
  static inline int counter_ = 0;
};

TEST_F(SingleInstanceTest, TheFirstClaimIsPrimaryAndLaterOnesHandTheirCommandLineOver) {
  auto primary = SingleInstance::claim(identifier_);
  ASSERT_TRUE(primary.has_value()) << primary.error();
  EXPECT_EQ((*primary)->role(), SingleInstance::Role::primary);
  EXPECT_EQ((*primary)->socket_path().parent_path(), runtime_.path());
  EXPECT_NE((*primary)->socket_path().filename().string().find(std::to_string(current_user_id())), std::string::npos);

  std::vector<SecondLaunch> received;
  ASSERT_TRUE((*primary)->listen([&](const SecondLaunch& launch) { received.push_back(launch); }).has_value());

  // Made in the same process while the first claim is still held, and it must come out secondary
  // all the same.
  auto secondary = SingleInstance::claim(identifier_);
  ASSERT_TRUE(secondary.has_value());
  ASSERT_EQ((*secondary)->role(), SingleInstance::Role::secondary);
  // The non-ASCII last argument makes the comparison below cover the text encoding of the message
  // too.
  SecondLaunch launch{{"/opt/orvel-tavren-desktop", "orvel-tavren-desktop://claim?token=abc", "h\u00e9"}, "/home/u"};
  std::atomic<bool> done{false}, handed{false};
  // hand_over may block for up to five seconds, so it gets its own thread while this one waits for
  // both its return and the callback.
  std::thread client([&] {
    handed = (*secondary)->hand_over(launch, std::chrono::seconds(5));
    done = true;
  });
  ASSERT_TRUE(tavren::testing::wait_until([&] { return done.load() && !received.empty(); }));
  client.join();
  EXPECT_TRUE(handed);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments, launch.arguments);
  EXPECT_EQ(received[0].working_directory, "/home/u");
}

TEST_F(SingleInstanceTest, ASecondProcessHandsOverAndEnds) {
  auto primary = SingleInstance::claim(identifier_);
  ASSERT_TRUE(primary.has_value());
  std::vector<SecondLaunch> received;
  ASSERT_TRUE((*primary)->listen([&](const SecondLaunch& launch) { received.push_back(launch); }).has_value());

  QProcess second;
  // Starts this same test binary, whose main turns to run_second_launch on seeing the switch.
  second.start(QCoreApplication::applicationFilePath(),
               {"--second-launch", QString::fromStdString(identifier_), "first", "orvel-tavren-desktop://claim?token=t"});
  ASSERT_TRUE(tavren::testing::wait_until([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  // The child's exit does not prove that the callback has run here yet, so that is a second wait.
  ASSERT_TRUE(tavren::testing::wait_until([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].arguments, (std::vector<std::string>{"first", "orvel-tavren-desktop://claim?token=t"}));
  EXPECT_EQ(received[0].working_directory, "/work/dir");
}

TEST_F(SingleInstanceTest, ALaterLaunchGivesUpWithinItsBoundWhenNobodyListens) {
  auto primary = SingleInstance::claim(identifier_);  // holds the lock but never listens
  ASSERT_TRUE(primary.has_value());
  auto secondary = SingleInstance::claim(identifier_);
  ASSERT_TRUE(secondary.has_value());
  // The hand-over is allowed 400 ms; the limit of three seconds leaves room for a slow machine and
  // still catches a call that does not give up.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*secondary)->hand_over({{"x"}, "/"}, std::chrono::milliseconds(400)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(SingleInstanceTest, AStaleSocketFromAnEndedRunIsReplaced) {
  std::filesystem::path socket_path;
  {
    // The block drops the claim at its end, which frees the identifier for the claim further down;
    // the path is kept.
    auto first = SingleInstance::claim(identifier_);
    ASSERT_TRUE(first.has_value());
    socket_path = (*first)->socket_path();
  }
  // A run that ended without closing its socket leaves the file behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // bind fails if the path already exists, so this also shows that the dropped instance left no
  // file there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket_path));
  auto again = SingleInstance::claim(identifier_);
  ASSERT_TRUE(again.has_value());
  // A leftover file must not make the new claim secondary. The listen that follows then has to
  // succeed although the path is occupied.
  EXPECT_EQ((*again)->role(), SingleInstance::Role::primary);
  EXPECT_TRUE((*again)->listen({}).has_value());
}

// Connects as another user (effective uid 65534; file access stays root's so the socket can be
// reached) and reports whether the instance answered.
int connect_as_other_user(const std::string& socket_path, const std::string& message) {
  // The child leaves by _exit on every path, so it runs none of the test framework's or the
  // parent's exit work. Codes: 10 the user id could not be changed, 11 no connection, 12 the
  // message was not written whole, 13 no answer within three seconds, 14 closed or a different
  // answer, 0 accepted.
  pid_t child = ::fork();
  if (child == 0) {
    // Order matters: setting the effective id moves the file-access id along with it, so that one
    // is put back to 0 afterwards. The saved id stays 0, which is what permits this.
    if (::syscall(SYS_setresuid, 65534, 65534, 0) != 0 || ::syscall(SYS_setfsuid, 0) < 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) ::_exit(12);
    // A closed connection also ends the poll; the read then returns 0 bytes and the child exits
    // with 14 rather than 13.
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 3000) <= 0) ::_exit(13);  // no answer in time
    char answer = 0;
    ::_exit(::read(fd, &answer, 1) == 1 && answer == 'A' ? 0 : 14);
  }
  return child;
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto primary = SingleInstance::claim(identifier_);
  ASSERT_TRUE(primary.has_value());
  std::vector<SecondLaunch> received;
  ASSERT_TRUE((*primary)->listen([&](const SecondLaunch& launch) { received.push_back(launch); }).has_value());

  pid_t child = connect_as_other_user((*primary)->socket_path().string(),
                                      SingleInstance::encode({{"intruder", "orvel-tavren-desktop://claim?token=x"}, "/"}));
  int status = 0;
  // WNOHANG keeps this thread from blocking in waitpid while the instance it hosts has a peer to
  // deal with.
  ASSERT_TRUE(tavren::testing::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 12, 13 and 14 count as a refusal. 10 and 11 are ruled out separately, because then the
  // instance never had a foreign peer to judge.
  EXPECT_NE(WEXITSTATUS(status), 0) << "the instance took a foreign launch";
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not become another user";
  EXPECT_NE(WEXITSTATUS(status), 11) << "could not reach the socket, so the peer check was not exercised";
  // Leaves time for a launch that was wrongly accepted to reach the callback late.
  tavren::testing::spin_for(200);
  EXPECT_TRUE(received.empty());
}

TEST_F(SingleInstanceTest, MessagesAreCheckedBeforeUse) {
  auto round = SingleInstance::decode(SingleInstance::encode({{"a", "b"}, "/c"}));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->arguments, (std::vector<std::string>{"a", "b"}));
  // In turn: nothing, an array instead of an object, arguments that are no list, a list entry that
  // is no string, a missing working directory, and text that is not JSON.
  const std::string bodies[] = {"", "[]", R"({"arguments":"a","workingDirectory":"/"})",
                                R"({"arguments":[1],"workingDirectory":"/"})", R"({"arguments":[]})", "not json"};
  for (const auto& body : bodies) {
    EXPECT_FALSE(SingleInstance::decode(std::string(4, '\0') + body).has_value()) << body;
  }
}

TEST(PrivateRuntimeDirectory, WithoutAPrivateRuntimeDirectoryAPrivateFolderOfTheUsersDataIsUsed) {
  tavren::testing::TempDir shared, temp, data;
  ::chmod(shared.path().c_str(), 0755);
  tavren::testing::ScopedVariable data_home("XDG_DATA_HOME", data.path().string());
  tavren::testing::ScopedVariable temp_folder("TMPDIR", temp.path().string());
  const std::string identifier = "org.orvel.tavren.fallback";
  // Another user made the folder that a predictable name in the shared temporary folder would be.
  const auto planted = temp.path() / (identifier + "-" + std::to_string(current_user_id()));
  std::filesystem::create_directory(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const auto expected = data.path() / identifier / "instance";
  // The first value is a folder other users can enter, the second is no folder at all; both must
  // lead to the fallback. The second pass meets the folder the first one left, so an existing
  // private folder has to be accepted as well.
  for (const std::optional<std::string>& runtime : {std::optional<std::string>(shared.path().string()),
                                                     std::optional<std::string>()}) {
    tavren::testing::ScopedVariable runtime_dir("XDG_RUNTIME_DIR", runtime);
    auto directory = private_runtime_directory(identifier);
    ASSERT_TRUE(directory.has_value()) << directory.error();
    EXPECT_EQ(*directory, expected);
    struct stat info {};
    // lstat does not follow links, so the check below proves a real directory and not a link to
    // one.
    ASSERT_EQ(::lstat(directory->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST(PrivateRuntimeDirectory, AFallbackFolderThatOthersCouldUseIsRefusedWithTheReason) {
  tavren::testing::TempDir data, elsewhere;
  tavren::testing::ScopedVariable data_home("XDG_DATA_HOME", data.path().string());
  tavren::testing::ScopedVariable runtime_dir("XDG_RUNTIME_DIR", nullptr);
  ::chmod(elsewhere.path().c_str(), 0700);
  // plant puts something unsuitable at the fallback path; reason is the part of the error text
  // that follows that path.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"open to others",
       [](const auto& path) {
         // The umask can take bits away from a new directory, so the chmod fixes the mode at
         // exactly the 0755 named in the reason.
         std::filesystem::create_directory(path);
         ::chmod(path.c_str(), 0755);
       },
       " can be entered by other users (mode 0755)"},
      {"another user's",
       [](const auto& path) {
         // The mode is private here, which leaves the owner as the single thing to object to.
         std::filesystem::create_directory(path);
         ::chmod(path.c_str(), 0700);
         (void)!::chown(path.c_str(), 65534, 65534);
       },
       " belongs to another user"},
      {"a link to a private folder",
       [&](const auto& path) { std::filesystem::create_directory_symlink(elsewhere.path(), path); },
       " is not a directory (a link or another kind of file)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The index of the case, 0 to 2, gives each one its own folder. The loop variable has to be a
    // reference for this subtraction to work.
    const std::string identifier = std::string("org.orvel.tavren.") + std::to_string(&test - cases);
    const auto path = data.path() / identifier / "instance";
    // Creates the levels above the path but not the last one, which is left for plant.
    std::filesystem::create_directories(path.parent_path());
    test.plant(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto directory = private_runtime_directory(identifier);
    ASSERT_FALSE(directory.has_value()) << *directory;
    EXPECT_EQ(directory.error(), path.string() + test.reason);
    // A refusal must not repair or take over what it found, so mode and owner are compared with
    // the values from before the call.
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
    EXPECT_EQ(after.st_uid, before.st_uid) << "left as it was";
  }
}

}  // namespace
}  // namespace tavren
