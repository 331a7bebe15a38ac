#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tavren::platform {

enum class RevealErrorKind {
  invalid_path,         // the path cannot be handed to the system (it holds a NUL character)
  service_unavailable,  // the system offers no way to show a file (no file manager service, no opener)
  unresolved_location,  // nothing exists at the path
  rejected,             // every way to show the file was tried and none succeeded
};

struct RevealError {
  RevealErrorKind kind;
  std::string detail;  // what was tried and how each attempt ended; holds no path
};

struct RevealDeadlines {
  // The whole call to the file manager's "show items" service.
  std::chrono::milliseconds file_manager{5000};
  // The folder opener's answer. An opener still running then has confirmed nothing, so the reveal
  // has failed; it is left running (some openers run the file manager in the foreground), not
  // stopped.
  std::chrono::milliseconds opener{5000};
};

// Shows the file in the system file manager with the file selected, else opens its folder.
// Succeeds only when one of them confirmed it: the file manager answered the call, or the opener
// exited with status 0. Linux: the file manager's D-Bus method org.freedesktop.FileManager1.ShowItems with the file's
// URI through `dbus-send` (else `gdbus`), else `xdg-open` on the folder. Programs are found on the
// absolute entries of PATH and started by argument vector, with the standard streams on the null
// device, no other inherited descriptor, in their own process group.
std::expected<void, RevealError> reveal_in_file_manager(const std::filesystem::path& file,
                                                        const RevealDeadlines& deadlines = {});

}  // namespace tavren::platform
