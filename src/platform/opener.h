#pragma once

// Hands an address to the program that opens it in the user's default browser.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::platform {

// A program with its argument vector. The program is a bare name looked up on the PATH (absolute
// entries only) or an absolute path; every argument reaches it as one argument, never through a
// shell.
struct OpenerCommand {
  std::string program;
  std::vector<std::string> arguments;

  bool operator==(const OpenerCommand&) const = default;
};

enum class OpenerFailure {
  could_not_start,  // not found, not startable, or its end could not be awaited
  rejected,         // it ended with a non-zero exit code or by a signal
  page_not_written,  // the private page for a secret address could not be written (private_page.h)
};

// Runs opener commands. The system's implementation is `system_opener()`; tests put a recording
// one in its place.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, OpenerFailure> run(const OpenerCommand& command) = 0;
};

// How long the system opener waits for its program to end before it counts the hand-off as done.
// Some openers stay in the foreground as long as the browser they started runs.
inline constexpr std::chrono::milliseconds opener_exit_wait{3000};

// The command that opens an address in the default browser: "xdg-open" with the address as its
// one argument on Linux.
OpenerCommand default_browser_command(std::string_view address);

// Starts the program with its standard streams on the null device, no other inherited
// descriptor, default signal handling and the environment of this process less the request
// signing secret. Waits at most `exit_wait` for it to end: exit code 0 is success, any other
// end is `rejected`; a program still running then has taken over (a browser in the foreground)
// and counts as success. Every child is reaped, also one that ends later.
class SystemOpener : public Opener {
 public:
  explicit SystemOpener(std::chrono::milliseconds exit_wait = opener_exit_wait) : exit_wait_(exit_wait) {}
  std::expected<void, OpenerFailure> run(const OpenerCommand& command) override;

 private:
  std::chrono::milliseconds exit_wait_;
};

// The process's system opener.
std::shared_ptr<Opener> system_opener();

}  // namespace tavren::platform
