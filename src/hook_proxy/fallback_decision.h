#pragma once

#include <string_view>

#include "hook_proxy/decision_rendering.h"

namespace tavren::hook_proxy {

enum class FallbackClass { let_through, proceed, deny_approval, deny_action };

// The class of an event by its event key: let through, continue, deny the approval or the action.
FallbackClass classify_fallback_event(std::string_view event_key);

// The fixed decision for a hook event when the Core daemon gave no usable answer.
HookProxyOutcome fallback_decision(std::string_view hook_event, std::string_view harness);
HookProxyOutcome deny_action_fallback(std::string_view harness, std::string_view event_name);
HookProxyOutcome deny_approval_fallback(std::string_view harness, std::string_view event_name);

}  // namespace tavren::hook_proxy
