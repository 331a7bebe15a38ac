#include "startup/second_instance.h"

#include "app/shell_view.h"
#include "core/diagnostics.h"

namespace tavren {
namespace {

constexpr std::string_view second_instance_event = "desktop_second_instance";
constexpr std::string_view second_instance_phase = "native_setup";
constexpr std::string_view focused_outcome = "focused";
constexpr std::string_view focused_detail = "A second Desktop launch focused the already running window.";
constexpr std::string_view skipped_outcome = "skipped";
constexpr std::string_view window_missing_code = "window_missing";
constexpr std::string_view window_missing_detail = "A second Desktop launch arrived before the main window existed.";

}  // namespace

void handle_second_instance(ApplicationHandle& app, const std::vector<std::string>&, const std::string&) {
  const bool window_present = get_main_window(app) != nullptr;
  show_main_window(app);
  if (window_present) {
    record_diagnostic_event(app, {.event = second_instance_event,
                                  .outcome = focused_outcome,
                                  .phase = second_instance_phase,
                                  .detail = focused_detail});
  } else {
    record_diagnostic_event(app, {.event = second_instance_event,
                                  .outcome = skipped_outcome,
                                  .code = window_missing_code,
                                  .phase = second_instance_phase,
                                  .detail = window_missing_detail});
  }
}

}  // namespace tavren
