// The application's page in a real web view: its policy, the command and event transport, and a
// foreign page in the same window that reaches neither.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QWebEngineLoadingInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/application_context.h"
#include "core/application_handle.h"
#include "shell/app_scheme.h"
#include "shell/desktop_shell.h"
#include "shell/ipc_transport.h"
#include "shell/main_window.h"
#include "support/page_script.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

using testing::spin_for;
using testing::wait_until;

// The page-side transport as docs/ipc-transport.md describes it.
constexpr const char* page_transport = R"JS(
  window.__tavrenTest = window.__tavrenTest || {
    post(url, headers, method = 'POST') {
      return new Promise((resolve, reject) => {
        const request = new XMLHttpRequest();
        request.open(method, url);
        for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
        request.onload = () => { try { resolve(JSON.parse(request.responseText)); } catch (e) { reject(e); } };
        request.onerror = () => reject(new TypeError('network error'));
        request.send();
      });
    },
    async invoke(name, args, origin = '') {
      const headers = {};
      if (args !== undefined) headers['X-Tavren-Args'] = btoa(unescape(encodeURIComponent(JSON.stringify(args))));
      const body = await this.post(origin + '/__ipc/invoke/' + encodeURIComponent(name), headers);
      if (body.ok) return body.value;
      throw body.error;
    },
    async events(after, origin = '') {
      const query = after === undefined ? '' : '?after=' + after;
      return this.post(origin + '/__ipc/events' + query, {});
    },
  };
)JS";

// Serves one small page to every request on a loopback port.
class LoopbackPage : public QObject {
 public:
  // Port 0 makes the system pick a free port, so url() has a usable address only once listen() has
  // run here. Connections are accepted and answered from this thread's Qt event loop, which means
  // a request gets its page only while a test is spinning that loop.
  LoopbackPage() {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One signal may find several connections pending. The loop takes them until
      // nextPendingConnection() returns null, so none is left without a handler.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          QByteArray body = "<!doctype html><html><head><title>Loopback</title></head>"
                            "<body><h1>Local dashboard</h1></body></html>";
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
          // The bytes just written are still buffered. disconnectFromHost() sends them before it
          // closes, whereas an abort here could cut the page short.
          socket->disconnectFromHost();
        });
        // The server owns its sockets until it is destroyed, so each one is released as soon as it
        // disconnects. deleteLater() is needed because the socket is still emitting the signal at
        // that moment.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  // The trailing slash is part of the contract: tests compare this text exactly with current_url()
  // and append to it, as in url() + "refused".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/"; }

 private:
  QTcpServer server_;
};

// One context, shell and window serve the whole suite, so the page shown and the hooks set by one
// test are still there in the next. A test that begins with wait_for_app_page() alone depends on
// the window already being at the application's page; the ones that cannot count on that call
// load() first. A new test should leave the window on the application's page or check what follows
// it.
class ShellWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_home_ = new testing::TempDir();
    // Set before the context is created, so that whatever reads this variable from then on lands
    // in the temporary directory and not in the user's own data.
    setenv("XDG_DATA_HOME", data_home_->path().c_str(), 1);
    context_ = run_context_creation_thread(AssetTable::embedded()).release();
    shell_ = new DesktopShell(*context_);
    // The handler is in place before the window exists, so the first commands of the page's own
    // bundle already pass through handle() and are counted.
    shell_->set_command_handler([](IpcCall& call) { return handle(call); });
    auto window = shell_->create_main_window();
    ASSERT_TRUE(window.has_value());
    window_ = *window;
    window_->show_window();
  }

  // The order matters. The workers still hold responders, so they are joined while the shell
  // lives; the shell was built on the context, so it goes before it; the data directory goes last.
  // The window came from the shell and is not deleted here.
  static void TearDownTestSuite() {
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    delete shell_;
    delete context_;
    delete data_home_;
  }

  // Returns true when the call is taken, whether it is answered now, later or not at all, and
  // false when the name is unknown, which the page sees as "not found". The name is recorded
  // before it is looked at, so unknown commands that get this far count as well.
  static bool handle(IpcCall& call) {
    {
      std::scoped_lock lock(calls_mutex_);
      calls_.push_back(call.command);
    }
    if (call.command == "test_echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.command == "test_reject") {
      call.responder.reject("The test command refused.");
      return true;
    }
    if (call.command == "test_later") {
      // Answered from another thread, after the call returned.
      workers_.emplace_back([responder = call.responder, args = call.args] {
        // The pause lets handle() return true first, so the answer really comes after the call.
        // The thread works on its own copies of the responder and the arguments because the call
        // is only a reference.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        responder.resolve(nlohmann::json{{"later", args}});
      });
      return true;
    }
    if (call.command == "test_dropped") return true;  // taken, never answered: the call fails
    return false;
  }

  // The list is never cleared, so the number covers the whole suite, including commands sent by
  // the page's own bundle. Only the difference between two readings means something.
  static std::size_t call_count() {
    std::scoped_lock lock(calls_mutex_);
    return calls_.size();
  }

  static QVariant run_js(const QString& script) { return testing::run_page_script(*window_->page(), script); }

  // Runs an async function body in the page and gives its JSON result, or {"thrown": ...}.
  static nlohmann::json run_async_js(const std::string& body) {
    // Installed again on each call because a navigation discards the page's globals. On a page
    // that already has the transport, its "||" keeps the existing object.
    run_js(QString::fromUtf8(page_transport));
    // The script's own value would be a promise, so the outcome is parked in window.__result and
    // polled for. It is cleared first, or the result of an earlier call would be taken for this
    // one. An undefined value becomes null because JSON.stringify would drop the key: a body that
    // returns nothing gives {"value": null}.
    run_js(QString::fromStdString("window.__result = undefined; (async () => {" + body +
                                  "})().then(v => { window.__result = JSON.stringify({value: v === undefined ? null : v}); },"
                                  " e => { window.__result = JSON.stringify({thrown: typeof e === 'string' ? e : String(e)}); });"));
    const QVariant result = testing::wait_for_page_value(*window_->page(), "__result");
    // Parsing with exceptions off turns text that is not JSON into a discarded value, so the
    // calling test fails on its comparison and not on an exception.
    return nlohmann::json::parse(result.toString().toStdString(), nullptr, false);
  }

  // Gives true only if a load finished and succeeded; a timeout and a failed load both give false.
  // The signal is connected before navigate() so that a quick finish is not missed, and
  // disconnected before returning because the lambda refers to this function's locals.
  static bool load(const std::string& url) {
    bool finished = false, ok = false;
    auto connection = QObject::connect(window_->page(), &QWebEnginePage::loadFinished, [&](bool success) {
      finished = true;
      ok = success;
    });
    window_->navigate(url);
    bool arrived = wait_until([&] { return finished; });
    QObject::disconnect(connection);
    return arrived && ok;
  }

  static bool wait_for_app_page() {
    // The address and a complete document do not show that the bundle ran. Children under "root"
    // do, since the scripts put them there. This only waits and never navigates.
    return wait_until([] {
      return window_->current_url() == "tavren://localhost/index.html" &&
             run_js("document.readyState === 'complete' && document.getElementById('root') !== null && "
                    "document.getElementById('root').childElementCount > 0")
                 .toBool();
    });
  }

  static inline testing::TempDir* data_home_ = nullptr;
  static inline ApplicationContext* context_ = nullptr;
  static inline DesktopShell* shell_ = nullptr;
  static inline MainWindow* window_ = nullptr;
  static inline std::mutex calls_mutex_;
  static inline std::vector<std::string> calls_;
  static inline std::vector<std::thread> workers_;
};

TEST_F(ShellWebView, TheApplicationPageRunsItsBundleUnderItsPolicy) {
  ASSERT_TRUE(wait_for_app_page()) << window_->current_url();
  EXPECT_EQ(window_->windowTitle().toStdString(), "Orvel Tavren");
  EXPECT_EQ(window_->minimumSize(), QSize(760, 580));

  std::string policy = run_js("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content")
                           .toString()
                           .toStdString();
  // A hash directly after 'self' allows particular inline scripts by their content, so an inline
  // script with other content stays blocked. That is what the script element added below tests.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src tavren://localhost;"), std::string::npos) << policy;
  // A policy given in a meta element governs only what comes after it, so it has to be the first
  // element of the head to cover every script and style there.
  EXPECT_EQ(run_js("document.head.firstElementChild.getAttribute('http-equiv')").toString(), "Content-Security-Policy");

  // An inline script added to the page does not run, and neither does eval.
  EXPECT_EQ(run_js("window.__violations = []; document.addEventListener('securitypolicyviolation',"
                   " e => window.__violations.push(e.violatedDirective));"
                   "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
                   "document.head.appendChild(s); typeof window.__inlineRan")
                .toString(),
            "undefined");
  EXPECT_EQ(run_js("(() => { try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; } })()").toString(),
            "EvalError");
  EXPECT_EQ(run_js("(() => { try { new Function('return 1')(); return 'ran'; } catch (e) { return e.name; } })()")
                .toString(),
            "EvalError");
  // Violation reports are delivered as later events, not during the call that caused them, so they
  // are waited for. The listener was registered before the script was appended.
  EXPECT_TRUE(wait_until([] { return run_js("window.__violations.length").toInt() >= 1; }));

  EXPECT_TRUE(run_js("Object.isFrozen(Object.prototype)").toBool());
  // A "qt" object is what Qt WebEngine gives a page for a web channel. Its absence shows that the
  // page has no such bridge beside the transport.
  EXPECT_EQ(run_js("typeof qt").toString(), "undefined");
  // The page's images come from the embedded table too.
  EXPECT_TRUE(wait_until([] {
    // A broken image also reports complete, so naturalWidth above 0 is what proves that it was
    // decoded. A page without an image passes.
    return run_js("(() => { const i = document.querySelector('img'); return !i || (i.complete && i.naturalWidth > 0); })()")
        .toBool();
  }));
}

TEST_F(ShellWebView, CommandsRoundTripThroughTheTransport) {
  ASSERT_TRUE(wait_for_app_page());
  struct Case {
    std::string name, body;
    nlohmann::json expected;
  };
  // The accented text checks that arguments survive the trip as UTF-8 inside a base64 header. The
  // unknown command ends in a space on purpose: the name must come back unchanged, hence the two
  // spaces before "not found". Pairs in the nested braces become JSON objects, while {1, nullptr}
  // becomes the array [1, null].
  const Case cases[] = {
      {"arguments come back", "return await __tavrenTest.invoke('test_echo', {text: 'h\u00e9llo \u2713', n: 7, list: [1, null]});",
       {{"value", {{"list", {1, nullptr}}, {"n", 7}, {"text", "h\u00e9llo \u2713"}}}}},
      {"no header is an empty object", "return await __tavrenTest.invoke('test_echo');", {{"value", nlohmann::json::object()}}},
      {"rejection text", "return await __tavrenTest.invoke('test_reject', {});", {{"thrown", "The test command refused."}}},
      {"answer from another thread", "return await __tavrenTest.invoke('test_later', {k: 1});",
       {{"value", {{"later", {{"k", 1}}}}}}},
      {"unknown command", "return await __tavrenTest.invoke('desktop_get_snapshot ', {});",
       {{"thrown", "Command desktop_get_snapshot  not found"}}},
      {"framework command outside the grants", "return await __tavrenTest.invoke('plugin:window|set_title', {});",
       {{"thrown", "plugin:window|set_title is not allowed for this page"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_async_js(c.body), c.expected) << c.name;

  auto dropped = run_async_js("return await __tavrenTest.invoke('test_dropped', {});");
  EXPECT_TRUE(dropped.contains("thrown")) << dropped.dump();
  // With no answer the request itself fails, so the transport's onerror makes the TypeError and
  // String(e) gives this text. A refusal by the handler arrives differently, as a JSON body with
  // an error in it.
  EXPECT_EQ(dropped.value("thrown", ""), "TypeError: network error") << dropped.dump();

  auto bad_args = run_async_js(
      "return await __tavrenTest.post('/__ipc/invoke/test_echo', {'X-Tavren-Args': '!!'});");
  // invoke() would always encode its arguments properly, so the broken header goes through post().
  // The reply is still a JSON body, which post() hands back as a value, so the refusal shows as
  // "ok": false and not as something thrown.
  EXPECT_EQ(bad_args["value"]["ok"], false) << bad_args.dump();

  // The transport answers only its own method.
  auto get = run_async_js(
      "try { await __tavrenTest.post('/__ipc/invoke/test_echo', {}, 'GET'); return 'answered'; } catch (e) { return 'failed'; }");
  EXPECT_EQ(get["value"], "failed");
}

TEST_F(ShellWebView, EventsReachTheApplicationPageInOrder) {
  ASSERT_TRUE(wait_for_app_page());
  auto first = run_async_js("return await __tavrenTest.events();");
  ASSERT_TRUE(first["value"].contains("cursor")) << first.dump();
  EXPECT_EQ(first["value"]["events"], nlohmann::json::array()) << "nothing is replayed";
  // The cursor is the number of the last event already accounted for. With a cursor of 4, the two
  // events emitted below are numbered 5 and 6.
  std::uint64_t cursor = first["value"]["cursor"].get<std::uint64_t>();

  // run_async_js() would block until the answer came, and this request has to stay open. It is
  // started without waiting and leaves its answer in __polled. The transport object is already on
  // the page from the call above.
  run_js(QString::fromStdString("window.__polled = undefined; __tavrenTest.events(" + std::to_string(cursor) +
                                ").then(v => window.__polled = JSON.stringify(v));"));
  // The request waits until something is emitted; emit from another thread.
  spin_for(300);
  EXPECT_FALSE(run_js("window.__polled !== undefined").toBool()) << "the long poll answered before any event";
  std::thread emitter([] {
    shell_->app().emit("desktop-shell-view", "settings");
    shell_->app().emit("desktop-self-update", nlohmann::json{{"phase", "idle"}});
  });
  // Joined before the answer is read, so both events have been emitted by then, in this order.
  emitter.join();
  const QVariant polled = testing::wait_for_page_value(*window_->page(), "__polled");
  ASSERT_TRUE(polled.isValid());
  auto answer = nlohmann::json::parse(polled.toString().toStdString());
  ASSERT_FALSE(answer["events"].empty()) << answer.dump();
  EXPECT_EQ(answer["events"][0]["seq"], cursor + 1);
  EXPECT_EQ(answer["events"][0]["event"], "desktop-shell-view");
  EXPECT_EQ(answer["events"][0]["payload"], "settings");
  // The second event is in this answer or waits for the next call.
  auto rest = run_async_js("return await __tavrenTest.events(" + std::to_string(cursor + 1) + ");");
  // Asking with cursor + 1 confirms the first event only, so exactly the second one comes back
  // whether or not the first answer already carried it. From a cursor of 4, asking after 5 gives
  // event 6 and a new cursor of 6.
  ASSERT_EQ(rest["value"]["events"].size(), 1u) << rest.dump();
  EXPECT_EQ(rest["value"]["events"][0]["event"], "desktop-self-update");
  EXPECT_EQ(rest["value"]["cursor"], cursor + 2);
}

TEST_F(ShellWebView, AScreenshotOfTheWindowIsNotBlank) {
  ASSERT_TRUE(wait_for_app_page());
  window_->focus_window();
  testing::TempDir shots;
  std::string png = (shots.path() / "main-window.png").string();
  bool painted = wait_until([&] {
    QProcess import;
    import.start("import", {"-window", QString::number(window_->winId()), QString::fromStdString(png)});
    // A capture that fails counts as not painted yet, and wait_until tries again.
    if (!import.waitForFinished(10'000) || import.exitCode() != 0) return false;
    QProcess measure;
    measure.start("convert", {QString::fromStdString(png), "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"});
    if (!measure.waitForFinished(10'000)) return false;
    // The deviation of the grey values runs on a scale where black is 0 and white is 1. A flat
    // colour gives 0 and an image half black, half white gives 0.5, so 0.02 asks for a little
    // contrast only. Output that is not a number reads as 0 and is tried again.
    return measure.readAllStandardOutput().trimmed().toDouble() > 0.02;
  });
  EXPECT_TRUE(painted) << "the window's pixels are one flat colour";
}

TEST_F(ShellWebView, AForeignPageInTheWindowReachesNoCommandAndNoEvent) {
  ASSERT_TRUE(wait_for_app_page());
  LoopbackPage loopback;
  std::string url = loopback.url();
  // The hook has to let the loopback address through, or the foreign page would never load. It
  // keeps its own copy of the address because it stays set on the shared window after this test
  // has returned.
  window_->set_navigation_hook([url](const std::string& requested) {
    return requested.starts_with("tavren://localhost/") || requested == url;
  });
  ASSERT_TRUE(load(url)) << url;
  ASSERT_EQ(window_->current_url(), url);

  // What the application's page still had in flight when the window left it may reach the handler
  // after the foreign page has loaded: count from the moment the handler has been quiet a second.
  std::size_t requests_before = shell_->scheme_handler().requests_seen();
  // Each round waits a second and compares. With readings of 12, 13 and 13 the loop ends on the
  // third and keeps 13 as the baseline. Ten rounds at most, so a handler that never goes quiet
  // cannot hang the test.
  for (int quiet_checks = 0; quiet_checks < 10; ++quiet_checks) {
    spin_for(1000);
    const std::size_t seen = shell_->scheme_handler().requests_seen();
    if (seen == requests_before) break;
    requests_before = seen;
  }
  std::size_t calls_before = call_count();
  EXPECT_EQ(run_js("typeof qt").toString(), "undefined");

  // The origin is spelled out because a relative address would go to the loopback server and prove
  // nothing about the application's scheme.
  auto invoke = run_async_js("return await __tavrenTest.invoke('test_echo', {x: 1}, 'tavren://localhost');");
  EXPECT_TRUE(invoke.contains("thrown")) << invoke.dump();
  auto events = run_async_js("return await __tavrenTest.events(0, 'tavren://localhost');");
  EXPECT_TRUE(events.contains("thrown")) << events.dump();
  auto page = run_async_js("return await __tavrenTest.post('tavren://localhost/index.html', {}, 'GET');");
  EXPECT_TRUE(page.contains("thrown")) << page.dump();

  // An event emitted while the foreign page is shown reaches nothing there.
  run_js("window.__seen = []; __tavrenTest.events(0, 'tavren://localhost').then(v => window.__seen.push(v), () => {});");
  shell_->app().emit("desktop-shell-view", "diagnostics");
  spin_for(1000);
  EXPECT_EQ(run_js("window.__seen.length").toInt(), 0);

  // The errors seen in the page are not enough: a browser may carry out a request and merely
  // withhold the response. The unchanged counters show that the requests were stopped before the
  // handler.
  EXPECT_EQ(shell_->scheme_handler().requests_seen(), requests_before) << "no request reached the handler";
  EXPECT_EQ(call_count(), calls_before) << "no command reached the handler";
  EXPECT_EQ(shell_->transport().waiting_requests(), 0u);

  // Back on the application's page, the transport works again.
  ASSERT_TRUE(load("tavren://localhost/index.html"));
  ASSERT_TRUE(wait_for_app_page());
  EXPECT_EQ(run_async_js("return await __tavrenTest.invoke('test_echo', {back: true});"),
            (nlohmann::json{{"value", {{"back", true}}}}));
}

// The application's page writes the clipboard with the web platform's own call; a foreign page in
// the same window cannot, neither with that call nor with the editing command, and no page reads it.
TEST_F(ShellWebView, OnlyTheApplicationPageWritesTheClipboard) {
  ASSERT_TRUE(wait_for_app_page());
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");
  // The web platform writes only from a focused document, as a click in the window gives it.
  const auto write = [](const std::string& text) {
    window_->focus_window();
    window_->view()->setFocus();
    // The result is not checked. Without focus, writeText() rejects and the lambda returns false,
    // which the callers on the application's page answer by trying again.
    wait_until([] { return run_js("document.hasFocus()").toBool(); }, 5000);
    return run_async_js("window.focus(); await navigator.clipboard.writeText('" + text + "'); return 'written';")
               .value("value", nlohmann::json()) == "written";
  };
  const auto copy_command = [](const std::string& text) {
    // The copy command takes the current selection, so the text is put into a temporary textarea
    // and selected there. The value returned is the command's own report of whether it copied.
    return run_js(QString::fromStdString("(() => { const t = document.createElement('textarea'); t.value = '" + text +
                                         "'; document.body.append(t); t.select(); const done = document.execCommand('copy');"
                                         " t.remove(); return done; })()"))
        .toBool();
  };
  EXPECT_TRUE(wait_until([&] { return write("from the page"); }));
  EXPECT_TRUE(wait_until([&] { return clipboard->text() == "from the page"; })) << clipboard->text().toStdString();
  EXPECT_TRUE(run_async_js("return await navigator.clipboard.readText();").contains("thrown"));

  LoopbackPage loopback;
  std::string url = loopback.url();
  window_->set_navigation_hook([url](const std::string& requested) {
    return requested.starts_with("tavren://localhost/") || requested == url;
  });
  ASSERT_TRUE(load(url)) << url;
  clipboard->setText("before");
  EXPECT_FALSE(write("from the dashboard"));
  EXPECT_FALSE(copy_command("copied by the dashboard"));
  // Leaves time for a late write to arrive; comparing at once could pass before the clipboard had
  // changed.
  spin_for(500);
  EXPECT_EQ(clipboard->text().toStdString(), "before");

  ASSERT_TRUE(load("tavren://localhost/index.html"));
  ASSERT_TRUE(wait_for_app_page());
  EXPECT_TRUE(wait_until([&] { return write("back on the page"); }));
  EXPECT_TRUE(wait_until([&] { return clipboard->text() == "back on the page"; }));
}

TEST_F(ShellWebView, WithoutNavigationRulesTheWindowStaysOnTheApplicationOrigin) {
  // The window is shared, so a hook left by an earlier test would still decide here. Clearing it
  // brings the window's own default into play.
  window_->set_navigation_hook(nullptr);
  ASSERT_TRUE(wait_for_app_page());
  LoopbackPage loopback;
  // Uses navigate() and not load(), because a refused navigation has no successful finish to wait
  // for. A fixed wait gives it time to go wrong instead.
  window_->navigate(loopback.url());
  spin_for(1000);
  EXPECT_EQ(window_->current_url(), "tavren://localhost/index.html");

  std::vector<std::string> asked;
  window_->set_new_window_hook([&](const std::string& requested) { asked.push_back(requested); });
  run_js("window.open('https://example.com/docs', '_blank');");
  EXPECT_TRUE(wait_until([&] { return !asked.empty(); }, 5000));
  EXPECT_EQ(asked, std::vector<std::string>{"https://example.com/docs"});
  EXPECT_EQ(QApplication::topLevelWidgets().size(), 1) << "no new window was made";
  // The hook writes to the local vector by reference, so it has to be removed before the test
  // returns.
  window_->set_new_window_hook(nullptr);
}

TEST_F(ShellWebView, TheLoadingAddressLastsUntilTheLoadCommitsEndsOrIsRefused) {
  ASSERT_TRUE(load("tavren://localhost/index.html"));
  ASSERT_TRUE(wait_for_app_page());
  LoopbackPage loopback;
  const std::string dashboard = loopback.url() + "?desktop_embed=1#tavren-token=tvds.abc.def";
  const std::string refused = loopback.url() + "refused";
  std::string closed;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The probe takes a free port and gives it up at the end of this block, so a connection to
    // that port is refused. The number has to be read while the probe is still listening.
    closed = "http://127.0.0.1:" + std::to_string(probe.serverPort()) + "/?desktop_embed=1#tavren-token=tvds.abc.def";
  }
  window_->set_navigation_hook([refused](const std::string& requested) { return requested != refused; });
  EXPECT_EQ(window_->loading_url(), "");

  struct Case {
    const char* name;
    std::string url;
    std::string shown_after;
  };
  // The order counts. The refused load is expected to show the dashboard only because the first
  // case left the window there. An empty shown_after means that the address shown afterwards is
  // not checked.
  const Case cases[] = {
      {"a load that commits", dashboard, dashboard},
      {"a load the navigation rules refuse", refused, dashboard},
      {"a load that fails", closed, ""},
  };
  for (const auto& c : cases) {
    window_->navigate(c.url);
    // Checked without spinning the loop in between: the address has to be there as soon as
    // navigate() returns, even for one that the rules then refuse.
    EXPECT_EQ(window_->loading_url(), c.url) << c.name;
    EXPECT_TRUE(wait_until([] { return window_->loading_url().empty(); })) << c.name << ": " << window_->loading_url();
    if (!c.shown_after.empty()) {
      EXPECT_EQ(window_->current_url(), c.shown_after) << c.name;
    }
  }
}

// Runs xdotool against the main window: the events reach the window as a user's would.
bool xdotool(const QStringList& arguments) {
  QProcess tool;
  tool.start("xdotool", arguments);
  // False also when the tool is not installed or runs too long. The exit code means something only
  // after a normal exit, so that is checked first. Waiting here does not run the event loop, so
  // the window handles the input only once the caller spins it.
  return tool.waitForFinished(10'000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// A right click at a point of the window, given from its top left corner.
bool right_click(MainWindow& window, int x, int y) {
  const QString id = QString::number(window.winId());
  return xdotool({"windowfocus", "--sync", id}) && xdotool({"mousemove", "--window", id, QString::number(x), QString::number(y)}) &&
         xdotool({"click", "3"});
}

// The open menu's items (separators left out), or none while no menu is open.
std::optional<std::vector<QAction*>> open_menu_items() {
  // The cast gives null both when no popup is open and when the popup is not a menu. The actions
  // returned belong to the menu, so they are to be used before it goes away. An empty list would
  // mean a menu holding nothing but separators.
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (menu == nullptr) return std::nullopt;
  std::vector<QAction*> items;
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator()) items.push_back(action);
  }
  return items;
}

std::vector<std::string> texts_of(const std::vector<QAction*>& items) {
  std::vector<std::string> texts;
  for (const QAction* item : items) texts.push_back(item->text().toStdString());
  return texts;
}

TEST_F(ShellWebView, ARightClickOffersOnlyTextEditingNeverTheEnginesMenu) {
  ASSERT_TRUE(load("tavren://localhost/index.html"));
  ASSERT_TRUE(wait_for_app_page());
  window_->focus_window();
  // A field and a line of text on top of the page, at known places.
  run_js("(() => {"
         " const field = document.createElement('input'); field.id = 'test-field';"
         " field.style.cssText = 'position:fixed;left:40px;top:160px;width:320px;height:40px;z-index:99';"
         " const line = document.createElement('p'); line.id = 'test-line'; line.textContent = 'Words to copy';"
         " line.style.cssText = 'position:fixed;left:40px;top:260px;margin:0;font-size:32px;z-index:99;background:#fff';"
         " document.body.append(field, line); })()");
  // The labels are read from the engine's own actions, so the comparison holds whatever wording or
  // language they have.
  auto text_of = [](QWebEnginePage::WebAction action) { return window_->page()->action(action)->text().toStdString(); };
  const std::vector<std::string> editing = {text_of(QWebEnginePage::Undo),  text_of(QWebEnginePage::Redo),
                                            text_of(QWebEnginePage::Cut),   text_of(QWebEnginePage::Copy),
                                            text_of(QWebEnginePage::Paste), text_of(QWebEnginePage::SelectAll)};

  // Nowhere to edit and nothing selected: no menu at all.
  ASSERT_TRUE(right_click(*window_, 600, 500));
  // The point 600, 500 lies outside both added elements and inside the minimum window size of 760
  // by 580. A menu opens with a delay, so its absence can be judged only after a wait.
  spin_for(1500);
  const auto nothing = open_menu_items();
  EXPECT_FALSE(nothing) << "a menu opened on the page: " << ::testing::PrintToString(texts_of(nothing.value_or(std::vector<QAction*>{})));
  if (auto* menu = QApplication::activePopupWidget()) menu->close();

  // In the field: the editing actions, and Paste puts the clipboard's text in.
  QGuiApplication::clipboard()->setText("pasted words");
  // The field covers 40 to 360 across and 160 to 200 down, so 100, 180 falls inside it.
  ASSERT_TRUE(right_click(*window_, 100, 180));
  std::optional<std::vector<QAction*>> items;
  ASSERT_TRUE(wait_until([&] { return (items = open_menu_items()).has_value(); }, 10'000)) << "no menu in the field";
  EXPECT_EQ(texts_of(*items), editing);
  for (QAction* item : *items) {
    if (item->text().toStdString() == text_of(QWebEnginePage::Paste)) {
      EXPECT_TRUE(item->isEnabled());
      item->trigger();
    }
  }
  // Triggering an action from code does not close its menu. Left open, it would be taken for the
  // menu of the next right click.
  if (auto* menu = QApplication::activePopupWidget()) menu->close();
  EXPECT_TRUE(wait_until([] { return run_js("document.getElementById('test-field').value").toString() == "pasted words"; }));

  // On selected text: Copy alone, and it copies.
  run_js("(() => { const range = document.createRange(); range.selectNodeContents(document.getElementById('test-line'));"
         " getSelection().removeAllRanges(); getSelection().addRange(range); })()");
  ASSERT_TRUE(right_click(*window_, 80, 280));
  ASSERT_TRUE(wait_until([&] { return (items = open_menu_items()).has_value(); }, 10'000)) << "no menu on the selection";
  EXPECT_EQ(texts_of(*items), std::vector<std::string>{text_of(QWebEnginePage::Copy)});
  items->front()->trigger();
  if (auto* menu = QApplication::activePopupWidget()) menu->close();
  // The clipboard held "pasted words" until now, so this text can only have come from the Copy
  // action.
  EXPECT_TRUE(wait_until([] { return QGuiApplication::clipboard()->text() == "Words to copy"; }));
}

TEST_F(ShellWebView, HistoryNeverTakesTheWindowToAnotherOrigin) {
  ASSERT_TRUE(load("tavren://localhost/index.html"));
  ASSERT_TRUE(wait_for_app_page());
  LoopbackPage loopback;
  const std::string dashboard = loopback.url();
  // This hook admits the application's page as well as the dashboard, so the refused steps back
  // below cannot be put down to it. Matching by prefix lets the dashboard's own /inbox and
  // /receipts through.
  window_->set_navigation_hook([dashboard](const std::string& requested) {
    return requested.starts_with("tavren://localhost/") || requested.starts_with(dashboard);
  });
  int app_page_loads = 0;
  auto counting = QObject::connect(window_->page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
    // A refused step starts a load and stops it; a page that came back finishes loading.
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && info.url().scheme() == "tavren") ++app_page_loads;
  });
  ASSERT_TRUE(load(dashboard)) << dashboard;
  const QString id = QString::number(window_->winId());

  // Every way back from the dashboard: the mouse's back button, the Back shortcut, the page's own
  // history, the engine's Back action.
  struct Way {
    const char* name;
    std::function<void()> go_back;
  };
  const Way ways[] = {
      {"the mouse's back button", [&] { if (xdotool({"mousemove", "--window", id, "300", "300"})) xdotool({"click", "8"}); }},
      {"the Back shortcut", [&] { if (xdotool({"windowfocus", "--sync", id})) xdotool({"key", "alt+Left"}); }},
      {"history.back() in the page", [] { run_js("history.back()"); }},
      {"the engine's Back action", [] { window_->page()->triggerAction(QWebEnginePage::Back); }},
  };
  for (const auto& way : ways) {
    way.go_back();
    spin_for(1500);
    // The address alone could miss a page that came back and was left again, so the finished loads
    // are counted too.
    EXPECT_EQ(window_->current_url(), dashboard) << way.name;
    EXPECT_EQ(app_page_loads, 0) << way.name << " loaded the application's page again";
    // Each way is judged from the dashboard.
    if (window_->current_url() != dashboard) {
      ASSERT_TRUE(load(dashboard));
    }
    // Cleared after the possible reload, so one way that got through does not make the following
    // ones fail.
    app_page_loads = 0;
  }

  // The dashboard's own steps within its origin go on: in the page, and from page to page.
  run_js("history.pushState({}, '', '/inbox')");
  // pushState changes the address without loading a document, so this is a step inside the page.
  // The load of "receipts" further down makes a step between two documents.
  ASSERT_TRUE(wait_until([&] { return window_->current_url() == dashboard + "inbox"; }));
  run_js("history.back()");
  EXPECT_TRUE(wait_until([&] { return window_->current_url() == dashboard; })) << window_->current_url();
  ASSERT_TRUE(load(dashboard + "receipts"));
  run_js("history.back()");
  EXPECT_TRUE(wait_until([&] { return window_->current_url() == dashboard; })) << window_->current_url();

  // Back on the application's page, the way forward to the dashboard is closed too.
  ASSERT_TRUE(load("tavren://localhost/index.html"));
  ASSERT_TRUE(wait_for_app_page());
  // The load just made counted as one, so the counter starts again before the steps forward are
  // tried.
  app_page_loads = 0;
  window_->page()->triggerAction(QWebEnginePage::Forward);
  run_js("history.forward()");
  spin_for(1500);
  EXPECT_EQ(window_->current_url(), "tavren://localhost/index.html");
  EXPECT_EQ(app_page_loads, 0);
  // The lambda refers to a local counter, while the page lives on for other tests.
  QObject::disconnect(counting);
}

}  // namespace
}  // namespace tavren

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Qt WebEngine needs custom schemes registered before the application object is created, so this
  // line must stay above the next one.
  tavren::register_application_scheme();
  QApplication application(argc, argv);
  // The suite's teardown runs inside this call, so the shell and its window are destroyed while
  // the application object still exists.
  return RUN_ALL_TESTS();
}
