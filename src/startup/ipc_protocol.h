#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc_call.h"

namespace tavren {

// The page <-> native transport on the application's own origin (docs/ipc-transport.md).
inline constexpr std::string_view ipc_path_prefix = "/__ipc/";
inline constexpr std::string_view ipc_invoke_prefix = "/__ipc/invoke/";
inline constexpr std::string_view ipc_events_path = "/__ipc/events";
inline constexpr std::string_view ipc_args_header = "X-Tavren-Args";
inline constexpr std::string_view ipc_method = "POST";
inline constexpr std::size_t ipc_events_kept = 256;
inline constexpr int ipc_events_wait_ms = 20'000;
inline constexpr std::size_t ipc_args_header_limit = 4 * 1024 * 1024;

// "Command " + name + " not found".
std::string command_not_found_text(std::string_view command);

// The arguments object of an invoke: {} without the header, else the base64 JSON object it carries.
// The decoded bytes are wiped once parsed (they may carry an approval password); `decoded`, when
// given, is the buffer they are decoded into, in place of one of its own.
std::expected<nlohmann::json, std::string> decode_invoke_args(const std::optional<std::string>& header,
                                                              std::string* decoded = nullptr);
// The same, then the header's own text is wiped too: what the transport does with each request.
std::expected<nlohmann::json, std::string> take_invoke_args(std::optional<std::string>& header,
                                                            std::string* decoded = nullptr);
// The base64 text of the arguments (what the page puts in the header).
std::string encode_invoke_args(const nlohmann::json& args);

// {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string encode_invoke_reply(const IpcReply& reply);

// The "after" cursor of an events request: none for the first call (no query), an error for a
// query that is not "after=<decimal>".
std::expected<std::optional<std::uint64_t>, std::string> parse_events_after(std::string_view query);

// Whether a request comes from a page of the application's origin: the initiator must be exactly
// "tavren://localhost" (no port, path, user or other host).
bool is_application_initiator(std::string_view initiator);

// The events native code sends to the page: numbered from 1, the last 256 kept. Thread-safe.
class EventChannel {
 public:
  struct Event {
    std::uint64_t seq;
    std::string event;
    std::string payload_json;
  };

  // Adds an event; false (and nothing kept) when the payload cannot be written as JSON.
  bool emit(std::string_view event, const nlohmann::json& payload);
  std::uint64_t cursor() const;
  // The kept events above `after`, in order.
  std::vector<Event> events_after(std::uint64_t after) const;
  // {"cursor":M,"events":[{"seq":K,"event":"...","payload":...},...]} for the events above `after`.
  std::string encode_events_after(std::uint64_t after) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t cursor_ = 0;
  std::deque<Event> events_;
};

}  // namespace tavren
