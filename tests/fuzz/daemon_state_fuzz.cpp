// The Core daemon's "daemon-state.json" as the hook proxy reads it (parse_daemon_state) and the
// loopback addresses it gives (daemon_addresses).
//
// Properties: a state that reads, written again as an object and as a two-item array, reads as
// the same state; only the three loopback names give addresses, each with the state's port.

#include "fuzz/fuzz_support.h"
#include "hook_proxy/daemon_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  const auto state = hook_proxy::parse_daemon_state(fuzz::input_text(data, size));
  if (!state) return 0;

  for (const auto& form : {nlohmann::json{{"host", state->host}, {"port", state->port}},
                           nlohmann::json::array({state->host, state->port})}) {
    const std::string written = form.dump();
    fuzz::check(hook_proxy::parse_daemon_state(written) == state, "the state, written again, reads the same", written);
  }

  const auto addresses = hook_proxy::daemon_addresses(state->host, state->port);
  const bool loopback_name = state->host == "127.0.0.1" || state->host == "::1" || state->host == "localhost";
  fuzz::check(addresses.has_value() == loopback_name, "only a loopback name gives addresses", state->host);
  if (addresses) {
    fuzz::check(!addresses->empty(), "a loopback name gives an address");
    for (const auto& address : *addresses) fuzz::check(address.port == state->port, "every address has the port");
  }
  return 0;
}
