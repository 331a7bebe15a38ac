#pragma once

// The program's own page, read and clicked over the web engine's debugging port.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/devtools_client.h"

namespace tavren::testing {

// A script that calls a command the way the page's transport does; it gives {ok, value} or
// {ok: false, error}.
inline std::string ipc_invoke_expression(std::string_view command, const nlohmann::json& args) {
  return "new Promise((resolve) => { const x = new XMLHttpRequest(); x.open('POST', '/__ipc/invoke/" +
         std::string(command) + "'); x.setRequestHeader('X-Tavren-Args', btoa(unescape(encodeURIComponent(" +
         nlohmann::json(args.dump()).dump() + ")))); x.onload = () => resolve(JSON.parse(x.responseText)); " +
         "x.onerror = () => resolve({ok: false, error: 'network'}); x.send(); })";
}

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
  // Calls the command as the page does and waits for its answer; null when the page did not answer.
  nlohmann::json invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) const {
    auto page = session();
    if (!page) return nullptr;
    const auto result = page->call("Runtime.evaluate", {{"expression", ipc_invoke_expression(command, args)},
                                                        {"returnByValue", true},
                                                        {"awaitPromise", true}});
    if (!result || result->contains("exceptionDetails")) return nullptr;
    return (*result)["result"].value("value", nlohmann::json());
  }
  // Focuses the first element the selector finds and types the text into it as keyboard input.
  bool type_into(const std::string& selector, const std::string& text) const {
    auto page = session();
    if (!page) return false;
    const auto focused = page->evaluate("(() => { const e = document.querySelector('" + selector +
                                        "'); if (!e) return false; e.focus(); return true; })()");
    return focused && *focused == true && page->call("Input.insertText", {{"text", text}}).has_value();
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

  // A session with the program's page; none when it is not listed.
  std::optional<DevToolsSession> session() const {
    for (const auto& page : devtools_pages(port_)) {
      if (page.url.starts_with("tavren://localhost/")) return DevToolsSession::connect(page.web_socket_url);
    }
    return std::nullopt;
  }

  std::uint16_t port_;
};

}  // namespace tavren::testing
