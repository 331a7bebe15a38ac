#pragma once

// What a second launch renews after the post-switch worker retired a stale Core daemon: the
// resolved Core's bootstrap becomes the ready warmup outcome, the tray follows it, and the main
// window opens its dashboard session on the home route.

namespace tavren {

class ApplicationHandle;

// A failed bootstrap leaves the warmup outcome, the tray and the window as they were.
void renew_core_after_switch(ApplicationHandle& app);

}  // namespace tavren
