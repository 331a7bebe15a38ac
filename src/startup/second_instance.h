#pragma once

// A later launch of the executable while the desktop runs: its command line reaches the running
// instance, which keeps its claim tokens, brings its window forward, checks the Core runtime again
// and, with a ready Core, hands the claim token off.

#include <memory>
#include <string>
#include <vector>

namespace tavren {

class ApplicationHandle;
struct StartupServices;

// Stores the token of every claim deep link among the arguments (the program path included), in
// order, so the last one stays; notes whether the main window exists and brings it forward (show,
// restore, focus); starts the post-switch worker on a thread of its own; starts the claim hand-off
// when the shared warmup is ready (whether or not a token came); records "desktop_second_instance"
// ("focused", or "skipped" with "window_missing"). A failed start of either thread ends the
// process. The working directory is not used. Main thread; the application outlives the threads.
void handle_second_instance(ApplicationHandle& app, const std::vector<std::string>& arguments,
                            const std::string& working_directory,
                            const std::shared_ptr<const StartupServices>& services);

}  // namespace tavren
