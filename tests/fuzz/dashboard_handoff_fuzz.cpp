// The check of a dashboard session address before the window or the browser is handed to it
// (validate_dashboard_handoff_url) and of its session token (is_dashboard_session_token).
//
// Properties: an accepted address is plain http on 127.0.0.1 with a port, the path "/", the query
// "desktop_embed=1" and a session token in the fragment; its serialisation is accepted again as
// the same address; the route's path, set for the window, keeps the query and the session; a
// refusal is one of the fixed sentences, which never carry the address.

#include <array>

#include "app/dashboard_handoff.h"
#include "base/url.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view session_key = "tavren-token=";

constexpr std::array<std::string_view, 7> refusals = {
    tavren::dashboard_handoff_too_large_text,      tavren::dashboard_handoff_malformed_text,
    tavren::dashboard_handoff_port_text,           tavren::dashboard_handoff_not_loopback_text,
    tavren::dashboard_handoff_query_text,          tavren::dashboard_handoff_session_missing_text,
    tavren::dashboard_handoff_session_invalid_text};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  using fuzz::check;
  const std::string_view text = fuzz::input_text(data, size);

  if (is_dashboard_session_token(text)) {
    check(text.size() <= 4096 && text.starts_with(std::string(TAVREN_SESSION_TOKEN_PREFIX) + "."),
          "a session token is short and carries the build's prefix", text);
  }

  auto address = validate_dashboard_handoff_url(text);
  if (!address) {
    bool known = false;
    for (const std::string_view refusal : refusals) known = known || refusal == address.error();
    check(known, "a refusal is one of the fixed sentences", address.error());
    return 0;
  }

  check(address->scheme() == "http" && address->hostname() == "127.0.0.1" && address->port() &&
            *address->port() != 0 && address->pathname() == "/" && !address->has_credentials() &&
            address->query() == "desktop_embed=1",
        "an accepted address is the local dashboard's", address->href());
  const auto fragment = address->fragment();
  check(fragment && fragment->starts_with(session_key) &&
            is_dashboard_session_token(fragment->substr(session_key.size())),
        "an accepted address carries a session token", address->href());

  const auto again = validate_dashboard_handoff_url(address->href());
  check(again && again->href() == address->href(), "an accepted address, written again, is accepted the same",
        address->href());

  for (const DashboardRoute route : {DashboardRoute::home, DashboardRoute::inbox}) {
    Url routed = *address;
    routed.set_pathname(dashboard_route_path(route));
    check(routed.pathname() == dashboard_route_path(route) && routed.query() == address->query() &&
              routed.fragment() == address->fragment() && same_origin(routed, *address),
          "the route's path keeps the origin, the query and the session", routed.href());
  }
  return 0;
}
