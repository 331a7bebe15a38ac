#pragma once

#include <functional>

namespace tavren {

// True on the thread that runs the application's event loop.
bool on_main_thread();

// Queues the task on the main thread's event loop and returns at once; false when there is no
// application object to run it.
bool post_to_main_thread(std::function<void()> task);

// Runs the task on the main thread and waits until it has run; at once when called there.
// False when it could not run (no application object, or the loop dropped it while ending).
bool run_on_main_thread_and_wait(std::function<void()> task);

// Called once the event loop has ended: from then on nothing more is queued or run on the main
// thread, and both calls above give false at once.
void close_main_thread_dispatch();

}  // namespace tavren
