/*
 * Checks how the signing secret leaves and re-enters a process environment. StartEnvironment
 * points the global environ at buffers it owns, so a test can see both which entries remain and
 * what bytes are left in the original memory. Taking the secret has to remove its entries and wipe
 * their values; building the environment for a restart has to put in the held secret and nothing
 * stale. As environ is shared by the whole process, only one such environment should be in force
 * at a time.
 */
#include "platform/attestation_secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/attestation_secret_environment.h"
#include "support/scoped_attestation_secret.h"

namespace tavren::platform {
namespace {

constexpr const char* secret_name = "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";

// A whole process environment of writable entries, as a process starts with it, in place of this
// process's own for one scope.
class StartEnvironment {
 public:
  // The old pointer is saved before anything is replaced, and each entry is copied into a
  // writable, null-terminated buffer, because the code under test may overwrite the bytes in
  // place.
  explicit StartEnvironment(std::vector<std::string> entries) : saved_(environ) {
    for (const auto& entry : entries) {
      std::vector<char> bytes(entry.begin(), entry.end());
      bytes.push_back('\0');
      storage_.push_back(std::move(bytes));
    }
    // Pointers are collected only once storage_ is complete, so no later growth can disturb them.
    // The closing null marks the end of the list for anyone who walks environ.
    for (auto& entry : storage_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  // A copy would hold pointers into the first object's buffers and would restore environ a second
  // time.
  StartEnvironment(const StartEnvironment&) = delete;
  StartEnvironment& operator=(const StartEnvironment&) = delete;
  ~StartEnvironment() { environ = saved_; }

  // The entries that are left, as this process would now pass them on.
  std::vector<std::string> left() const {
    std::vector<std::string> found;
    for (char** entry = environ; *entry != nullptr; ++entry) found.emplace_back(*entry);
    return found;
  }
  // Every byte the process started with, whether or not an entry still points at it.
  std::string start_bytes() const {
    std::string bytes;
    for (const auto& entry : storage_) bytes.append(entry.data(), entry.size());
    return bytes;
  }

 private:
  char** saved_;
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

TEST(AttestationSecretTest, TakingItLeavesNeitherAnEntryNorItsBytesInTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> start;
    std::optional<std::string> taken;
    std::vector<std::string> left;
  };
  // An entry counts only when the name is followed directly by '='. The last case therefore keeps
  // both a longer name and the bare name without '='. An empty value still counts as taken, giving
  // "" and not nullopt.
  const Case cases[] = {
      {"none", {"HOME=/home/user", "SECRETISH=x"}, std::nullopt, {"HOME=/home/user", "SECRETISH=x"}},
      {"one, among others",
       {"HOME=/home/user", std::string(secret_name) + "=the-signing-key", "PATH=/usr/bin"},
       "the-signing-key",
       {"HOME=/home/user", "PATH=/usr/bin"}},
      {"empty", {std::string(secret_name) + "="}, "", {}},
      {"twice: the first counts, both go",
       {std::string(secret_name) + "=first-signing-key", "A=1", std::string(secret_name) + "=second-signing-key"},
       "first-signing-key",
       {"A=1"}},
      {"names that only begin like it stay",
       {std::string(secret_name) + "_OTHER=kept-value", std::string(secret_name)},
       std::nullopt,
       {std::string(secret_name) + "_OTHER=kept-value", std::string(secret_name)}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    StartEnvironment environment(test.start);
    EXPECT_EQ(take_attestation_secret_from_environment(), test.taken);
    EXPECT_EQ(environment.left(), test.left);
    EXPECT_EQ(std::getenv(secret_name), nullptr);
    // Searches the buffers themselves, since dropping a pointer from environ would leave the value
    // readable in memory.
    const std::string bytes = environment.start_bytes();
    for (const char* value : {"the-signing-key", "first-signing-key", "second-signing-key"}) {
      EXPECT_EQ(bytes.find(value), std::string::npos) << value << " is still in the process's memory";
    }
    // The opposite check: wiping must not reach the value of a variable whose name merely begins
    // the same way.
    if (std::string_view(test.name).starts_with("names")) {
      EXPECT_NE(bytes.find("kept-value"), std::string::npos);
    }
  }
}

TEST(AttestationSecretTest, TheProgramStartsItselfAgainWithTheHeldSecretInItsEnvironment) {
  // The stale value must never reach the new process: it is replaced while a secret is held, and
  // left out altogether when none is.
  StartEnvironment environment({"HOME=/home/user", std::string(secret_name) + "=stale-value"});
  {
    testing::ScopedAttestationSecret held("held-signing-key");
    const auto entries = own_environment_with_attestation_secret();
    EXPECT_EQ(entries, (std::vector<std::string>{"HOME=/home/user", std::string(secret_name) + "=held-signing-key"}));
    EXPECT_EQ(held_attestation_secret(), "held-signing-key");
  }
  testing::ScopedAttestationSecret none(std::nullopt);
  EXPECT_EQ(own_environment_with_attestation_secret(), std::vector<std::string>{"HOME=/home/user"});
  EXPECT_EQ(held_attestation_secret(), std::nullopt);
}

}  // namespace
}  // namespace tavren::platform
