/*
 * Runs the hook-proxy mode over Windows handles. The items are checked first, then the event is
 * read whole and measured, run_hook_proxy makes the decision, and its output text is written
 * before its error text. A failure at any of these steps gives the misuse exit code in place of
 * the decision's own.
 */
#include "hook_proxy/windows/hook_proxy_mode.h"

#include <algorithm>

#include "hook_proxy/hook_proxy.h"
#include "base/utf8.h"

namespace tavren::hook_proxy {
namespace {

bool is_handle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Reads the input to its end, at most `cap` bytes; nothing on a read error or without an input.
// The end of a pipe shows as a broken pipe.
std::optional<std::string> read_input(HANDLE input, std::size_t cap) {
  if (!is_handle(input)) return std::nullopt;
  std::string bytes;
  std::size_t filled = 0;
  while (filled < cap) {
    // Resizing only a full buffer keeps the requested count above zero, so a count of 0 after
    // ReadFile can be taken as the end.
    if (bytes.size() == filled) bytes.resize(std::min(cap, std::max<std::size_t>(bytes.size() * 2, 16 * 1024)));
    DWORD count = 0;
    if (!::ReadFile(input, bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled), &count, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return std::nullopt;
    }
    if (count == 0) break;
    filled += count;
  }
  bytes.resize(filled);
  return bytes;
}

// Raw bytes to the handle, never through the C runtime's text mode.
bool write_whole(HANDLE output, std::string_view text) {
  // Tested before the handle, so a missing output handle matters only when there is text to write.
  if (text.empty()) return true;
  if (!is_handle(output)) return false;
  while (!text.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so longer text goes out in pieces of at most 1 GiB.
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(output, text.data(), piece, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool is_hook_proxy_command_line(CommandLineItems items) {
  return items.size() >= 2 && items[1] && *items[1] == hook_proxy_switch;
}

int run_hook_proxy_mode(CommandLineItems items, HANDLE input, HANDLE output, HANDLE error) {
  // An item without a lossless UTF-8 form arrives as none and is refused here, before it is
  // dereferenced.
  if (items.size() != 3 || !items[2]) return misuse_exit_code;
  const std::string_view launcher_config(*items[2]);
  if (launcher_config.size() > max_launcher_config_bytes) return misuse_exit_code;

  const auto event_bytes = read_input(input, max_hook_event_bytes + 1);
  if (!event_bytes || event_bytes->size() > max_hook_event_bytes) return misuse_exit_code;
  const std::string hook_event = decode_utf8_lossy(*event_bytes);

  const auto outcome = run_hook_proxy(launcher_config, hook_event);
  if (!outcome) return misuse_exit_code;
  if (!write_whole(output, outcome->stdout_text)) return misuse_exit_code;
  if (!write_whole(error, outcome->stderr_text)) return misuse_exit_code;
  return outcome->exit_code;
}

}  // namespace tavren::hook_proxy
