#pragma once

// What the tray's end-to-end tests share: the program's menus as it reports them on standard error
// (test builds, ORVEL_TAVREN_DESKTOP_E2E_MENUS), clicks with xdotool, the tray menu opened, clicked
// and closed once it is on the screen, a stand-in dashboard, the fake Core's replies for the tray's
// states, and the notifications the session's server was sent.

#include <gtest/gtest.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "support/devtools_client.h"
#include "support/fake_core.h"
#include "x11_tray.h"

namespace tavren::testing {

inline constexpr const char* menu_line_prefix = "ORVEL_TAVREN_DESKTOP_E2E_MENU=";
inline constexpr const char* tray_token = "tvds.trayEndToEnd.Ab_c-12";

// Every menu the program reported so far, in order.
inline std::vector<nlohmann::json> reported_menus(const AppHome& home) {
  std::vector<nlohmann::json> menus;
  std::istringstream lines(read_file(home.stderr_path()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(menu_line_prefix)) continue;
    auto menu = nlohmann::json::parse(line.substr(std::string_view(menu_line_prefix).size()), nullptr, false);
    if (!menu.is_discarded()) menus.push_back(std::move(menu));
  }
  return menus;
}

// The next report of the named menu after `seen` reports in all, within the limit.
inline std::optional<nlohmann::json> next_menu(const AppHome& home, const std::string& name, std::size_t seen,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<nlohmann::json> found;
  eventually([&] {
    const auto menus = reported_menus(home);
    for (std::size_t index = seen; index < menus.size(); ++index) {
      if (menus[index].value("menu", "") == name) found = menus[index];
    }
    return found.has_value();
  }, limit);
  return found;
}

// A widget menu's text as it shows: "&&" is "&", a single "&" marks the next character.
inline std::string shown_in_menu(const std::string& text) {
  std::string shown;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '&') {
      if (index + 1 < text.size() && text[index + 1] == '&') ++index;
      else continue;
    }
    shown += text[index];
  }
  return shown;
}

// The entry of a reported menu with that id, or that shown text.
inline std::optional<nlohmann::json> menu_entry(const nlohmann::json& menu, const std::string& id_or_text) {
  for (const auto& item : menu["items"]) {
    if (item.value("id", "") == id_or_text || shown_in_menu(item.value("text", "")) == id_or_text) return item;
  }
  return std::nullopt;
}

// The grey-value spread of a region of the screen: 0 for one flat colour.
inline double screen_contrast(int x, int y, int width, int height, const std::filesystem::path& png) {
  const QString region = QString("%1x%2+%3+%4").arg(width).arg(height).arg(x).arg(y);
  if (!run_tool("import", {"-window", "root", "-crop", region, QString::fromStdString(png.string())})) return 0;
  auto measured = run_tool("convert", {QString::fromStdString(png.string()), "-colorspace", "Gray", "-format",
                                       "%[fx:standard_deviation]", "info:"});
  return measured ? std::atof(measured->c_str()) : 0;
}

inline bool xdotool(const QStringList& arguments) { return run_tool("xdotool", arguments).has_value(); }

// Moves the pointer to the point and clicks the button there.
inline bool click_at(int x, int y, int button = 1) {
  return xdotool({"mousemove", QString::number(x), QString::number(y)}) &&
         xdotool({"click", QString::number(button)});
}

// The middle of a reported menu entry on the screen (x, y), where a click on it lands.
inline std::pair<int, int> entry_centre(const nlohmann::json& item) {
  return {item["x"].get<int>() + item["width"].get<int>() / 2, item["y"].get<int>() + item["height"].get<int>() / 2};
}

inline bool click_entry(const nlohmann::json& item) {
  const auto [x, y] = entry_centre(item);
  return click_at(x, y);
}

// Whether the program shows a reported menu entry on the screen where the report puts it: a menu
// is reported when it is shown, and may still be moved to fit the screen after that.
inline bool entry_shown(const RunningApp& app, const nlohmann::json& item) {
  const auto [x, y] = entry_centre(item);
  return process_window_shown_at(static_cast<pid_t>(app.pid()), x, y);
}

// Clicks a reported menu entry once its menu is really on the screen.
inline void click_when_shown(const RunningApp& app, const nlohmann::json& item) {
  const auto [x, y] = entry_centre(item);
  ASSERT_TRUE(eventually([&] { return entry_shown(app, item); }, std::chrono::seconds(20)))
      << "the menu is not on the screen at " << x << "," << y;
  ASSERT_TRUE(click_at(x, y));
}

// Opens the named menu with `click` and gives what it shows once it is on the screen where it
// says; a click that came too early (before the window took input), or closed a menu still open,
// is made again, as a user would. A menu without entries (and a failure) when none opened.
template <typename Click>
nlohmann::json open_menu_by_click(const AppHome& home, const RunningApp& app, const std::string& name, Click click) {
  std::optional<nlohmann::json> menu;
  for (int attempt = 0; attempt < 5 && !menu; ++attempt) {
    const std::size_t seen = reported_menus(home).size();
    click();
    eventually([&] {
      const auto latest = next_menu(home, name, seen, std::chrono::milliseconds(0));
      if (!latest || (*latest)["items"].empty()) return false;
      if (entry_shown(app, (*latest)["items"].front())) menu = latest;
      return menu.has_value();
    }, std::chrono::seconds(10));
  }
  EXPECT_TRUE(menu.has_value()) << "no menu opened: " << name;
  return menu.value_or(nlohmann::json{{"items", nlohmann::json::array()}});
}

// The tray menu, opened with a right click on the docked icon.
inline nlohmann::json open_tray_menu(const AppHome& home, const RunningApp& app, const ScreenRect& icon) {
  return open_menu_by_click(home, app, "tray", [&] { click_at(icon.centre_x(), icon.centre_y(), 3); });
}

// Closes the open tray menu with Escape and waits until it is gone from the screen.
inline void close_tray_menu(const RunningApp& app, const nlohmann::json& menu) {
  xdotool({"key", "Escape"});
  if (menu["items"].empty()) return;
  EXPECT_TRUE(eventually([&] { return !entry_shown(app, menu["items"].front()); }, std::chrono::seconds(20)))
      << "the tray menu did not close";
}

// Opens the tray menu and clicks its entry with that id (or shown text) once it is on the screen.
inline void choose_in_tray_menu(const AppHome& home, const RunningApp& app, const ScreenRect& icon,
                                const std::string& id_or_text) {
  const auto menu = open_tray_menu(home, app, icon);
  const auto item = menu_entry(menu, id_or_text);
  ASSERT_TRUE(item.has_value()) << id_or_text << " in " << menu.dump();
  click_when_shown(app, *item);
}

// The Core's dashboard as a test serves it: one page for every route, every request recorded.
// Each connection is served on a thread of its own, so a connection the browser opens ahead and
// leaves idle holds up no other request.
class DashboardStandIn {
 public:
  // One flat colour, unless the test gives a page of its own.
  explicit DashboardStandIn(std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Local dashboard</title></head>"
                                               "<body style=\"background:#12c48b\"></body></html>")
      : page_(std::move(page)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the stand-in dashboard cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::scoped_lock lock(mutex_);
        connections_.emplace_back([this, client](std::stop_token stop) { serve(client, stop); });
      }
    });
  }
  ~DashboardStandIn() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> connections;
    {
      std::scoped_lock lock(mutex_);
      connections.swap(connections_);
    }
    connections.clear();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Requests for the path (with any query) are answered only after the delay.
  void delay(const std::string& path, std::chrono::milliseconds delay) {
    std::scoped_lock lock(mutex_);
    delays_.emplace_back(path, delay);
  }
  std::vector<std::string> requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  void serve(int client, const std::stop_token& stop) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (!request.empty()) {
      std::chrono::milliseconds delay{0};
      {
        std::scoped_lock lock(mutex_);
        const std::string line = request.substr(0, request.find("\r\n"));
        requests_.push_back(line);
        for (const auto& [path, wait] : delays_) {
          if (line.starts_with("GET " + path + "?") || line.starts_with("GET " + path + " ")) delay = wait;
        }
      }
      for (auto end = std::chrono::steady_clock::now() + delay;
           std::chrono::steady_clock::now() < end && !stop.stop_requested();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(page_.size()) + "\r\n\r\n" + page_;
      (void)::write(client, reply.data(), reply.size());
    }
    ::close(client);
  }

  std::string page_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

// How many times the dashboard was asked for the route ("/" or "/inbox") of a session.
inline std::size_t route_loads(const DashboardStandIn& dashboard, const std::string& path) {
  std::size_t loads = 0;
  for (const auto& request : dashboard.requests()) {
    if (request.starts_with("GET " + path + "?desktop_embed=1 ")) ++loads;
  }
  return loads;
}

// The start-up road has ended: the page handed the window to the dashboard and the window shows it
// (read through the web engine's remote debugging on `debugging_port`). Tray actions that come
// earlier race the page's own hand-off.
inline bool startup_hand_off_done(const AppHome& home, std::uint16_t dashboard_port, std::uint16_t debugging_port) {
  if (!home.event("dashboard_navigation", "succeeded")) return false;
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(dashboard_port) + "/?desktop_embed=1";
  const auto pages = devtools_pages(debugging_port);
  if (pages.size() != 1 || !pages[0].url.starts_with(dashboard)) return false;
  // Loaded, so the page that handed the window over is gone.
  const auto state = evaluate_in_page(debugging_port, dashboard, "document.readyState");
  return state && *state == "complete";
}

// A pending approval as the Core lists it.
inline nlohmann::ordered_json pending_approval(const std::string& id) {
  return {{"id", id},           {"harness", "cursor"},       {"title", "Run a shell command"},
          {"summary", "Deploy"}, {"risk", "high"},            {"createdAt", "2025-03-14T09:47:05Z"},
          {"scope", "request"}};
}

// The healthy Core's bootstrap with these approvals pending.
inline FakeCoreReply bootstrap_pending(const std::vector<std::string>& ids) {
  nlohmann::ordered_json approvals = nlohmann::ordered_json::array();
  for (const auto& id : ids) approvals.push_back(pending_approval(id));
  return FakeCoreReply::document("bootstrap-ready.json")
      .patch({{"pendingApprovals", approvals},
              {"approvals", {{"pending", ids.size()}, {"resolvedToday", 0}, {"oldestPendingAt", nullptr}}}});
}

// A Core's home with the program's test hooks for the tray: menus reported, the 60 s status refresh
// kept out of the way, the fake Core's dashboard on the stand-in.
inline void prepare_tray_home(AppHome& home, std::uint16_t dashboard_port) {
  home.fake().dashboard(dashboard_port, std::string(tray_token));
  home.set_environment("ORVEL_TAVREN_DESKTOP_E2E_MENUS", "1");
  home.set_environment("ORVEL_TAVREN_DESKTOP_E2E_STATUS_REFRESH_MS", "3600000");
}

// Watches the session bus for the notifications sent to the notification server.
class NotificationMonitor {
 public:
  explicit NotificationMonitor(std::filesystem::path file) : file_(std::move(file)) {
    monitor_.setStandardOutputFile(QString::fromStdString(file_.string()));
    monitor_.start("dbus-monitor", {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    monitor_.waitForStarted(10'000);
    eventually([&] { return read_file(file_).find("NameLost") != std::string::npos; }, std::chrono::seconds(20));
  }
  ~NotificationMonitor() {
    monitor_.terminate();
    if (!monitor_.waitForFinished(5'000)) monitor_.kill();
  }
  // How many notifications with this title were sent.
  std::size_t count(const std::string& title) const {
    const std::string text = read_file(file_);
    const std::string quoted = "string \"" + title + "\"";
    std::size_t found = 0;
    for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++found;
    return found;
  }

 private:
  std::filesystem::path file_;
  QProcess monitor_;
};

}  // namespace tavren::testing
