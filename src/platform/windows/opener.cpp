#include "platform/opener.h"

#include <windows.h>

#include <thread>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/windows/system_programs.h"

namespace tavren::platform {
namespace {

constexpr std::string_view url_handler_entry = "url.dll,FileProtocolHandler";

// A program still running at the end of the wait is left to run; a thread of its own waits for its
// end, so that nothing ends it and its handles are let go once it is done.
void let_run(ChildProcess child) {
  std::thread([child = std::move(child)]() mutable {
    while (true) {
      auto exited = child.wait_for_exit(std::chrono::hours(1));
      if (!exited || *exited) return;
    }
  }).detach();
}

}  // namespace

OpenerCommand default_browser_command(std::string_view address) {
  return OpenerCommand{windows::system_program_path(L"rundll32.exe").string(),
                       {std::string(url_handler_entry), std::string(address)}};
}

std::expected<void, OpenerFailure> SystemOpener::run(const OpenerCommand& command) {
  const std::filesystem::path program(command.program);
  // By full path only: a bare name would be looked up in the folders that come before System32.
  if (!program.is_absolute()) return std::unexpected(OpenerFailure::could_not_start);
  auto child = spawn_process(SpawnRequest{
      .program = program,
      .arguments = command.arguments,
      .environment = child_environment(),
      .capture_output = false,
      .end_with_this_process = false,
  });
  if (!child) return std::unexpected(OpenerFailure::could_not_start);
  auto exited = child->wait_for_exit(exit_wait_);
  if (!exited) return std::unexpected(OpenerFailure::could_not_start);
  if (!*exited) {
    let_run(std::move(*child));
    return {};
  }
  if (**exited != 0) return std::unexpected(OpenerFailure::rejected);
  return {};
}

std::shared_ptr<Opener> system_opener() {
  static const std::shared_ptr<Opener> opener = std::make_shared<SystemOpener>();
  return opener;
}

}  // namespace tavren::platform
