/*
 * Keeps the front end's current view and carries out main-window operations for code on other
 * threads. A view change goes to the controller first and then out as an event. Window operations
 * pass through on_main_thread, which brings the result back to the caller.
 */
#include "app/shell_view.h"

#include <nlohmann/json.hpp>

#include "core/application_handle.h"

namespace tavren {
namespace {

// Runs one window operation on the main thread and gives its result; false when it could not run.
template <class Operation>
auto on_main_thread(ApplicationHandle& app, Operation operation) -> decltype(operation()) {
  // The lambda writes to this local by reference, so the call below must not return while the
  // operation can still run. The empty value is false for a bool and none for an optional.
  decltype(operation()) result{};
  if (!app.run_on_main_thread([&] { result = operation(); })) return {};
  return result;
}

}  // namespace

std::optional<ShellView> parse_shell_view(std::string_view name) {
  for (std::size_t index = 0; index < shell_view_wire_names.size(); ++index) {
    // The position in the array is the enum's value, so both must keep the same order: "settings"
    // at index 1 becomes ShellView::settings.
    if (shell_view_wire_names[index] == name) return static_cast<ShellView>(index);
  }
  return std::nullopt;
}

std::shared_ptr<ShellViewController> get_shell_view_controller_state(ApplicationHandle& app) {
  return app.controllers().get<ShellViewController>();
}

void set_shell_view(ApplicationHandle& app, ShellView view) {
  // Stored before the event goes out, so a listener that reads the controller in response finds
  // the new view.
  if (auto controller = get_shell_view_controller_state(app)) controller->set(view);
  app.emit(shell_view_event, nlohmann::json(std::string(wire_name(view))));
}

std::shared_ptr<ShellWindow> get_main_window(ApplicationHandle& app) { return app.controllers().get<ShellWindow>(); }

bool show_window(ApplicationHandle& app, ShellWindow& window) {
  return on_main_thread(app, [&] { return window.show(); });
}

bool unminimize_window(ApplicationHandle& app, ShellWindow& window) {
  return on_main_thread(app, [&] { return window.unminimize(); });
}

bool focus_window(ApplicationHandle& app, ShellWindow& window) {
  return on_main_thread(app, [&] { return window.focus(); });
}

bool eval_window_script(ApplicationHandle& app, ShellWindow& window, const std::string& script) {
  return on_main_thread(app, [&] { return window.eval_script(script); });
}

bool navigate_webview(ApplicationHandle& app, ShellWindow& window, const std::string& url) {
  return on_main_thread(app, [&] { return window.navigate(url); });
}

std::optional<std::string> read_window_url(ApplicationHandle& app, ShellWindow& window) {
  return on_main_thread(app, [&] { return window.current_url(); });
}

void show_main_window(ApplicationHandle& app) {
  // This shared pointer keeps the window object alive across the three operations.
  const auto window = get_main_window(app);
  if (!window) return;
  show_window(app, *window);
  unminimize_window(app, *window);
  focus_window(app, *window);
}

}  // namespace tavren
