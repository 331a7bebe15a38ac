/*
 * Takes one hook event from raw input to output text and an exit code. The launcher configuration
 * is parsed and checked first; then the event is posted to the daemon, and a fallback decision
 * answers when that exchange yields nothing usable. Outside Windows, a mode function wraps this
 * core with descriptor reading and writing, and refuses a malformed command line or oversized
 * input before a decision is sought.
 */
#include "hook_proxy/hook_proxy.h"

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "hook_proxy/daemon_endpoint.h"
#include "hook_proxy/fallback_decision.h"
#include "hook_proxy/hook_exchange.h"
#include "hook_proxy/hook_json.h"
#include "hook_proxy/launcher_config.h"

namespace tavren::hook_proxy {
namespace {

// No endpoint, no reply and a reply that is not a JSON object all end as nullopt, which
// run_hook_proxy takes as its cue for the fallback.
std::optional<HookProxyOutcome> daemon_decision(const ProxyConfig& config, std::string_view hook_event) {
  const auto endpoint = obtain_daemon_endpoint(config.tavren_home, config.timeout_seconds);
  if (!endpoint) return std::nullopt;
  const auto body = post_hook_event(endpoint->addresses, endpoint->host, endpoint->port, config.harness,
                                    endpoint->token, hook_event, endpoint->exchange_timeout);
  if (!body) return std::nullopt;
  const auto answer = JsonDocument::parse(*body);
  if (!answer || !answer->is(answer->root(), JsonKind::object)) return std::nullopt;
  return render_daemon_answer(*answer, config.harness, hook_event_name(hook_event));
}

#if !defined(_WIN32)
// Reads standard input to its end, at most `cap` bytes; nothing on a read error.
std::optional<std::string> read_input(int descriptor, std::size_t cap) {
  std::string bytes;
  std::size_t filled = 0;
  while (filled < cap) {
    // Grows only when full, so read() is not asked for zero bytes, which would look like the end
    // of input. With a cap of 1048577 the size doubles from 16384 up to 1048576, and the last step
    // adds a single byte.
    if (bytes.size() == filled) bytes.resize(std::min(cap, std::max<std::size_t>(bytes.size() * 2, 16 * 1024)));
    const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An inherited non-blocking descriptor: wait for data rather than fail.
      pollfd entry{descriptor, POLLIN, 0};
      if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return std::nullopt;
  }
  bytes.resize(filled);
  return bytes;
}

bool write_whole(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(descriptor, text.data(), text.size());
    if (count > 0) {
      text.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{descriptor, POLLOUT, 0};
      if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // A write of zero bytes also ends here, as retrying it could loop forever.
    return false;
  }
  return true;
}
#endif

}  // namespace

std::optional<HookProxyOutcome> run_hook_proxy(std::string_view launcher_config, std::string_view hook_event) {
  const auto config = parse_proxy_config(launcher_config);
  if (!config || !is_accepted_proxy_config(*config)) return std::nullopt;
  if (auto decision = daemon_decision(*config, hook_event)) return decision;
  return fallback_decision(hook_event, config->harness);
}

bool is_hook_proxy_command_line(int argc, const char* const* argv) {
  // The null test comes before the string_view, which must not be built from a null pointer.
  return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == hook_proxy_switch;
}

#if !defined(_WIN32)
int run_hook_proxy_mode(int argc, const char* const* argv, StandardStreams streams) {
  // A reader that went away must give an exit code, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) return misuse_exit_code;
  const std::string_view launcher_config(argv[2]);
  if (launcher_config.size() > max_launcher_config_bytes || !is_valid_utf8(launcher_config)) return misuse_exit_code;

  // One byte above the limit is requested so that an oversized event can be told from one of
  // exactly 1048576 bytes, which is still accepted.
  const auto input = read_input(streams.input, max_hook_event_bytes + 1);
  if (!input || input->size() > max_hook_event_bytes) return misuse_exit_code;
  const std::string hook_event = decode_utf8_lossy(*input);

  const auto outcome = run_hook_proxy(launcher_config, hook_event);
  if (!outcome) return misuse_exit_code;
  // A failed write replaces the decision's own exit code with 125, even though part of the text
  // may already be out.
  if (!write_whole(streams.output, outcome->stdout_text)) return misuse_exit_code;
  if (!write_whole(streams.error, outcome->stderr_text)) return misuse_exit_code;
  return outcome->exit_code;
}
#endif

}  // namespace tavren::hook_proxy
