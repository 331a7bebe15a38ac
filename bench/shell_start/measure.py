#!/usr/bin/env python3
"""The desktop's start against a bare Qt WebEngine view, in one desktop session.

In the memory runs and the dashboard runs the desktop's fake Core hands out a dashboard session on
a loopback server of this script, which serves a small page, so the desktop ends its start-up road
on that dashboard and idles there as it does with a real Core; in the first-paint runs it hands out
none, so the page stays to be measured.
The bare view shows a static page: the desktop's own page as it stands (its markup with the built
style sheet and images, without the page's script), taken once at the start: for the timing runs
the screen of its first contentful paint, for the memory runs the screen it shows when idle. So
both windows show the same pixels (what a screen costs to paint and to hold is the page's own
business), and the ratios show what the desktop adds: its framework layer, the page's script and
transport, its threads and the Core.

For each round, each program runs twice from a fresh home:
- a timing run with the web engine's remote debugging on: the time from just before the process
  is started to the page's first paint and first contentful paint (the page's own paint timing,
  read through the DevTools protocol), and for the desktop the time to the warmup outcome (the
  "core_warmup" event of its diagnostic log);
- a dashboard run, also with remote debugging: the time from just before the process is started to
  the dashboard shown in the window, the first contentful paint (and the load event) of the
  dashboard document the window ends on; for the bare view, the first contentful paint of its
  static copy of that dashboard;
- a memory run without it: the proportional set size (PSS) summed over the program and every
  process below it, from /proc/<pid>/smaps_rollup, once idle with the window shown and once idle
  after a close request has hidden it.
Medians over the rounds, and each figure of the desktop as a ratio of the bare view's.
"""

import base64
import http.server
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime

BUILD = os.environ.get("BENCH_BUILD_DIR", os.path.join(os.getcwd(), "build", "bench"))
DESKTOP = os.path.join(BUILD, "bin", "orvel-tavren-desktop")
BARE = os.path.join(BUILD, "bench", "shell_start", "bare_web_view")
CLOSE = os.path.join(BUILD, "bench", "shell_start", "request_window_close")
FAKE_CORE = os.path.join(BUILD, "tests", "fixtures", "fake_core", "fake-orvel-tavren")
FRONTEND_DIST = os.path.join(BUILD, "frontend", "dist")
DASHBOARD_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashboard.html")
CORE_PATCH = json.dumps({})
CORE_PATCH_WITHOUT_SESSION = json.dumps({"dashboard": {"sessionUrl": None}})
ROUNDS = int(os.environ.get("SHELL_START_ROUNDS", "5"))
IDLE_SECONDS = float(os.environ.get("SHELL_START_IDLE_SECONDS", "10"))
SAMPLES = 5


class WebSocket:
    """Just enough of RFC 6455 for a DevTools session: masked text frames out, text frames in."""

    def __init__(self, url):
        rest = url[len("ws://"):]
        authority, path = rest.split("/", 1)
        host, port = authority.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /{path} HTTP/1.1\r\nHost: {authority}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the DevTools server closed the handshake")
            response += chunk
        head, self.buffer = response.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("the DevTools server refused the connection: " + head.decode(errors="replace"))
        self.next_id = 0

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the DevTools connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send_text(self, text):
        payload = text.encode()
        header = bytearray([0x81])
        if len(payload) < 126:
            header.append(0x80 | len(payload))
        elif len(payload) < 65536:
            header.append(0x80 | 126)
            header += struct.pack("!H", len(payload))
        else:
            header.append(0x80 | 127)
            header += struct.pack("!Q", len(payload))
        mask = os.urandom(4)
        self.sock.sendall(bytes(header) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive_text(self):
        message = b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise RuntimeError("the DevTools connection closed")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if first & 0x80:
                return message.decode()

    def call(self, method, params):
        self.next_id += 1
        self.send_text(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.receive_text())
            if reply.get("id") == self.next_id:
                return reply.get("result", {})

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}).get("result", {}).get("value")

    def close(self):
        self.sock.close()


class DashboardServer:
    """The Core's local dashboard: the same small page for every address, on a loopback port."""

    def __init__(self):
        with open(DASHBOARD_PAGE, "rb") as page:
            body = page.read()

        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/?desktop_embed=1":
                    with server.lock:
                        server.loads += 1
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.lock = threading.Lock()
        self.loads = 0  # requests for the session page, the hand-off's
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


DASHBOARD = None
DASHBOARD_PORT = None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, limit, step=0.02, what="condition"):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise RuntimeError(f"timed out waiting for {what}")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    tree, pending = [], [pid]
    while pending:
        current = pending.pop()
        tree.append(current)
        pending.extend(children.get(current, []))
    return tree


def pss_kib(pid):
    total = 0
    for member in descendants(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def visible_windows(pid, title):
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", title],
                           capture_output=True, text=True)
    return found.stdout.split()


class Program:
    def __init__(self, name, command, title, page_prefix, desktop):
        self.name, self.command, self.title, self.page_prefix, self.desktop = name, command, title, page_prefix, desktop

    def environment(self, home, debugging_port, dashboard=False):
        env = dict(os.environ)
        env.pop("QTWEBENGINE_REMOTE_DEBUGGING", None)
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_RUNTIME_DIR": runtime})
        if self.desktop:
            env.update({"ORVEL_TAVREN_DESKTOP_CORE": FAKE_CORE, "ORVEL_TAVREN_HOME": os.path.join(home, ".orvel-tavren"),
                        "TAVREN_FAKE_CORE_DASHBOARD_PORT": str(DASHBOARD_PORT)})
            patch = CORE_PATCH if dashboard else CORE_PATCH_WITHOUT_SESSION
            env.update({"TAVREN_FAKE_CORE_BOOTSTRAP_PATCH": patch, "TAVREN_FAKE_CORE_STATUS_PATCH": patch})
        if debugging_port:
            env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{debugging_port}"
        return env


def stop(process):
    if process.poll() is None:
        tree = descendants(process.pid)
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        for member in tree[1:]:
            try:
                os.kill(member, 9)
            except OSError:
                pass


def page_target(port, prefix):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2) as reply:
            targets = json.load(reply)
    except OSError:
        return None
    for target in targets:
        if target.get("type") == "page" and target.get("url", "").startswith(prefix):
            return target["webSocketDebuggerUrl"]
    return None


PAINT_EXPRESSION = """JSON.stringify({href: location.href, origin: performance.timeOrigin,
  paints: Object.fromEntries(performance.getEntriesByType('paint').map(e => [e.name, e.startTime]))})"""


def timing_run(program):
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    port = free_port()
    env = program.environment(home, port)
    started_ms = time.time() * 1000
    process = subprocess.Popen(program.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = wait_for(lambda: page_target(port, program.page_prefix), 60, 0.02, "the page's DevTools target")
        socket_ = WebSocket(url)

        def painted():
            value = socket_.evaluate(PAINT_EXPRESSION)
            if not value:
                return None
            state = json.loads(value)
            if not state["href"].startswith(program.page_prefix):
                return None
            paints = state["paints"]
            if "first-contentful-paint" not in paints or "first-paint" not in paints:
                return None
            return {name: state["origin"] + at - started_ms for name, at in paints.items()}

        paints = wait_for(painted, 60, 0.02, "the first paint")
        socket_.close()
        result = {"first_paint": paints["first-paint"], "first_contentful_paint": paints["first-contentful-paint"]}
        if program.desktop:
            log = os.path.join(home, ".local", "share", "org.orvel.tavren.desktop", "logs", "desktop-startup.jsonl")

            def warmup_time():
                try:
                    with open(log) as lines:
                        for line in lines:
                            event = json.loads(line)
                            if event.get("event") == "core_warmup" and event.get("outcome") != "retrying":
                                stamp = datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
                                return (stamp - datetime(1970, 1, 1)).total_seconds() * 1000 - started_ms
                except OSError:
                    return None
                return None

            result["warmup_outcome"] = wait_for(warmup_time, 60, 0.02, "the warmup outcome")
        return result
    finally:
        stop(process)
        shutil.rmtree(home, ignore_errors=True)


DASHBOARD_EXPRESSION = """JSON.stringify({href: location.href, origin: performance.timeOrigin,
  paints: Object.fromEntries(performance.getEntriesByType('paint').map(e => [e.name, e.startTime])),
  load: (performance.getEntriesByType('navigation')[0] || {}).loadEventEnd || 0})"""


def dashboard_run(program):
    """Process start to the dashboard shown: the first contentful paint and the load event of the
    dashboard document that the window ends on. The page may hand the window over more than once
    before the first hand-off has taken (its watcher re-sends it), so a reading counts only once the
    same document has stayed for a second."""
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    port = free_port()
    env = program.environment(home, port, dashboard=True)
    prefix = f"http://127.0.0.1:{DASHBOARD_PORT}/"
    with DASHBOARD.lock:
        DASHBOARD.loads = 0
    started_ms = time.time() * 1000
    process = subprocess.Popen(program.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def reading():
            target = page_target(port, prefix)
            if not target:
                return None
            try:
                socket_ = WebSocket(target)
                try:
                    value = socket_.evaluate(DASHBOARD_EXPRESSION)
                finally:
                    socket_.close()
            except (OSError, RuntimeError):
                return None  # the document went while it was read
            if not value:
                return None
            state = json.loads(value)
            if not state["href"].startswith(prefix) or "first-contentful-paint" not in state["paints"] or not state["load"]:
                return None
            return state

        last = {}

        def settled():
            state = reading()
            if state is None:
                return None
            if last.get("origin") == state["origin"] and time.monotonic() - last["seen"] >= 1.0:
                return state
            if last.get("origin") != state["origin"]:
                last.update(origin=state["origin"], seen=time.monotonic())
            return None

        state = wait_for(settled, 60, 0.05, "the dashboard shown")
        with DASHBOARD.lock:
            loads = DASHBOARD.loads
        return {"dashboard_shown": state["origin"] + state["paints"]["first-contentful-paint"] - started_ms,
                "dashboard_loaded": state["origin"] + state["load"] - started_ms,
                "dashboard_loads": loads}
    finally:
        stop(process)
        shutil.rmtree(home, ignore_errors=True)


# Kept in the page from its first contentful paint on: the markup that paint showed.
FIRST_SCREEN_OBSERVER = """new PerformanceObserver((list, observer) => {
  if (list.getEntries().some(e => e.name === 'first-contentful-paint')) {
    window.__firstScreen = document.documentElement.outerHTML;
    observer.disconnect();
  }
}).observe({type: 'paint', buffered: true});"""


def static_pages(desktop, folder):
    """The desktop's page as its first contentful paint showed it, and the dashboard it idles on,
    each as a static file in the folder."""
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    port = free_port()
    try:
        process = subprocess.Popen(desktop.command, env=desktop.environment(home, port), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        socket_ = WebSocket(wait_for(lambda: page_target(port, desktop.page_prefix), 60, 0.02, "the page"))
        socket_.call("Page.enable", {})
        socket_.call("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_SCREEN_OBSERVER})
        socket_.call("Page.reload", {})
        first = wait_for(lambda: socket_.evaluate("window.__firstScreen || null"), 60, 0.02, "the first screen")
        socket_.close()
        stop(process)
        shutil.rmtree(home, ignore_errors=True)
        home = tempfile.mkdtemp(prefix="tavren-bench-")
        process = subprocess.Popen(desktop.command, env=desktop.environment(home, port, dashboard=True),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket_ = WebSocket(wait_for(lambda: page_target(port, "http://127.0.0.1:"), 60, 0.05, "the dashboard"))
        time.sleep(IDLE_SECONDS)
        idle = socket_.evaluate("document.documentElement.outerHTML")
        socket_.close()
    finally:
        stop(process)
        shutil.rmtree(home, ignore_errors=True)
    return static_page(first, os.path.join(folder, "first-screen.html")), static_page(
        idle, os.path.join(folder, "idle-screen.html"))


def static_page(markup, path):
    """The markup without scripts or policy, with the built style sheet inlined and every asset
    address pointing into the built front end."""
    dist = "file://" + FRONTEND_DIST
    markup = re.sub(r"<script\b[^>]*>.*?</script>", "", markup, flags=re.S)
    markup = re.sub(r"<meta http-equiv=\"Content-Security-Policy\"[^>]*>", "", markup)

    def inline_style(match):
        with open(os.path.join(FRONTEND_DIST, match.group(1).lstrip("/"))) as sheet:
            return "<style>" + re.sub(r"url\((['\"]?)/", lambda url: f"url({url.group(1)}{dist}/", sheet.read()) + "</style>"

    markup = re.sub(r'<link rel="stylesheet"[^>]*href="([^"]+)"[^>]*>', inline_style, markup)
    markup = markup.replace('src="/', f'src="{dist}/')
    with open(path, "w") as page:
        page.write("<!doctype html>\n" + markup)
    return path


def idle_pss(pid):
    time.sleep(IDLE_SECONDS)
    samples = []
    for _ in range(SAMPLES):
        samples.append(pss_kib(pid))
        time.sleep(1)
    return statistics.median(samples)


def memory_run(program):
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    env = program.environment(home, None, dashboard=True)
    process = subprocess.Popen(program.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        windows = wait_for(lambda: visible_windows(process.pid, program.title), 60, 0.1, "the window")
        shown = idle_pss(process.pid)
        subprocess.run([CLOSE, windows[0]], check=True)
        wait_for(lambda: not visible_windows(process.pid, program.title), 30, 0.1, "the window to hide")
        if process.poll() is not None:
            raise RuntimeError(f"{program.name} ended on the close request")
        hidden = idle_pss(process.pid)
        return {"pss_shown": shown, "pss_hidden": hidden}
    finally:
        stop(process)
        shutil.rmtree(home, ignore_errors=True)


def main():
    global DASHBOARD, DASHBOARD_PORT
    DASHBOARD = DashboardServer()
    DASHBOARD_PORT = DASHBOARD.port
    for path in (DESKTOP, BARE, CLOSE, FAKE_CORE, FRONTEND_DIST):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the benchmarks first (bash bench/run)")
    desktop = Program("desktop", [DESKTOP], "^Orvel Tavren$", "tavren://localhost/", True)
    folder = tempfile.mkdtemp(prefix="tavren-bench-pages-")
    first_screen, idle_screen = static_pages(desktop, folder)
    bare_first = Program("bare view", [BARE, first_screen], "^Bare Web View$", "file://", False)
    bare_idle = Program("bare view", [BARE, idle_screen], "^Bare Web View$", "file://", False)
    results = {desktop.name: [], bare_first.name: []}
    for round_number in range(1, ROUNDS + 1):
        for timed, measured in ((bare_first, bare_idle), (desktop, desktop)):
            figures = timing_run(timed)
            if timed.desktop:
                figures.update(dashboard_run(timed))
            else:
                figures["dashboard_shown"] = timing_run(bare_idle)["first_contentful_paint"]
            figures.update(memory_run(measured))
            results[timed.name].append(figures)
            shown = ", ".join(f"{key} {value:.0f}" for key, value in figures.items())
            print(f"round {round_number} {timed.name}: {shown}", flush=True)
    shutil.rmtree(folder, ignore_errors=True)

    def median(name, key):
        return statistics.median(run[key] for run in results[name])

    print()
    print(f"medians over {ROUNDS} rounds (times in ms from process start, memory in MiB PSS of the process tree)")
    print(f"{'figure':34} {'desktop':>10} {'bare view':>10} {'ratio':>7}")
    rows = [("first paint", "first_paint", 1), ("first contentful paint", "first_contentful_paint", 1),
            ("dashboard shown", "dashboard_shown", 1),
            ("idle memory, window shown", "pss_shown", 1024), ("idle memory, window hidden", "pss_hidden", 1024)]
    for label, key, scale in rows:
        ours, theirs = median(desktop.name, key) / scale, median(bare_first.name, key) / scale
        print(f"{label:34} {ours:10.1f} {theirs:10.1f} {ours / theirs:7.2f}")
    print(f"{'dashboard load event':34} {median(desktop.name, 'dashboard_loaded'):10.1f}")
    print(f"{'dashboard loads per start':34} {median(desktop.name, 'dashboard_loads'):10.1f}")
    print(f"{'warmup outcome (fake Core)':34} {median(desktop.name, 'warmup_outcome'):10.1f}")


if __name__ == "__main__":
    main()
