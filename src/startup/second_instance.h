#pragma once

// A later launch of the executable while the desktop runs: its command line reaches the running
// instance, which brings its window forward.

#include <string>
#include <vector>

namespace tavren {

class ApplicationHandle;

// Notes whether the main window exists, brings it forward (show, restore, focus) and records
// "desktop_second_instance" ("focused", or "skipped" with "window_missing"). The claim tokens of
// the new command line, the post-switch check of the Core and the claim hand-off are not part of
// this build yet. Main thread.
void handle_second_instance(ApplicationHandle& app, const std::vector<std::string>& arguments,
                            const std::string& working_directory);

}  // namespace tavren
