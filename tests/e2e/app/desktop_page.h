#pragma once

// The program's own page, read and clicked over the web engine's debugging port.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/devtools_client.h"

namespace tavren::testing {

class DesktopPage {
 public:
  explicit DesktopPage(std::uint16_t debugging_port) : port_(debugging_port) {}

  // The value of a script run in the page; null when the page did not answer.
  nlohmann::json evaluate(const std::string& expression) const {
    return evaluate_in_page(port_, "tavren://localhost/", expression).value_or(nullptr);
  }
  std::string text() const {
    const auto text = evaluate("document.body ? document.body.innerText : ''");
    return text.is_string() ? text.get<std::string>() : std::string();
  }
  bool shows(const std::string& words) const { return text().find(words) != std::string::npos; }
  // The text of the first element the selector finds; empty when there is none.
  std::string text_of(const std::string& selector) const {
    const auto value =
        evaluate("(() => { const e = document.querySelector('" + selector + "'); return e ? e.innerText : null; })()");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  // Clicks the first element the selector finds; false when there is none.
  bool click(const std::string& selector) const {
    return evaluate("(() => { const e = document.querySelector('" + selector +
                    "'); if (!e) return false; e.click(); return true; })()") == true;
  }
  // Clicks the enabled button with this text; false when there is none.
  bool click_button(const std::string& label) const {
    return evaluate(button_with(label) + "if (!b || b.disabled) return false; b.click(); return true; })()") == true;
  }
  bool button_disabled(const std::string& label) const {
    return evaluate(button_with(label) + "return b ? b.disabled : null; })()") == true;
  }
  // From the recovery screen (no Core) to the settings screen; false when it did not get there.
  bool open_settings(std::chrono::milliseconds limit) const {
    return eventually([&] { return click("button[aria-label=\"Open settings\"]"); }, limit) &&
           eventually([&] { return text_of(".shell-page-header h1") == "Settings"; }, std::chrono::seconds(30));
  }

 private:
  // The start of a script with `b`, the button whose text is the label.
  static std::string button_with(const std::string& label) {
    return "(() => { const b = [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === '" + label +
           "'); ";
  }

  std::uint16_t port_;
};

}  // namespace tavren::testing
