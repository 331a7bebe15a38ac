#!/usr/bin/env python3
"""The start-up road's latency: process start to the dashboard on screen, beside a bare web view.

Each round, in one desktop session, with the fake Core answering at once:
- the bare view (bench/shell_start/bare_web_view) shows the same dashboard page from the same
  loopback server: the time from just before its process is started to that page's first
  contentful paint is what showing the dashboard costs the web engine alone;
- the desktop starts with a Core that hands out a session on this script's loopback dashboard. One
  DevTools session (the engine's remote debugging) follows the window's page from as early as its
  target is listed: the Network domain gives every request of the page (its assets, each page to
  native call, the dashboard's document) with its start and end, the Page domain's lifecycle events
  give the first paint and first contentful paint of each document; the diagnostic log gives the
  native side's events. Figures: process start to the dashboard's first contentful paint, and the
  dashboard's first contentful paint after the window's own first paint (counted when the Core had
  answered before that first paint); the dashboard's requests per start are counted;
- the desktop starts once more with a Core that hands out no session, so its page stays: in the
  real window, the page calls a command that does nothing but answer (desktop_get_shell_view) 300
  times one after the other, timed in the page from the call to its answer.
Medians over the rounds; the timeline of one round (the median round by dashboard time) is printed
in full, each instant in ms from process start.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell_start"))

import measure as shell  # noqa: E402  (the shell_start helpers: DevTools socket, dashboard server, programs)

ROUNDS = int(os.environ.get("STARTUP_LATENCY_ROUNDS", "5"))
CALLS = int(os.environ.get("STARTUP_LATENCY_CALLS", "300"))


def log_events(home):
    path = os.path.join(home, ".local", "share", "org.orvel.tavren.desktop", "logs", "desktop-startup.jsonl")
    events = []
    try:
        with open(path) as lines:
            for line in lines:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                stamp = datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
                event["at_ms"] = (stamp - datetime(1970, 1, 1)).total_seconds() * 1000
                events.append(event)
    except OSError:
        pass
    return events


class Session:
    """A DevTools session that keeps every event it receives."""

    def __init__(self, url):
        self.socket = shell.WebSocket(url)
        self.events = []
        self.next_id = 0

    def call(self, method, params=None):
        self.next_id += 1
        self.socket.send_text(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))
        while True:
            message = json.loads(self.socket.receive_text())
            if message.get("id") == self.next_id:
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def pump(self, seconds):
        """Takes events for a while."""
        self.socket.sock.settimeout(0.05)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                try:
                    message = json.loads(self.socket.receive_text())
                except (TimeoutError, OSError):
                    continue
                if "method" in message:
                    self.events.append(message)
        finally:
            self.socket.sock.settimeout(20)

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": await_promise})
        return result.get("result", {}).get("value")

    def close(self):
        self.socket.close()


def wall_clock(events):
    """Monotonic DevTools timestamps (s) to wall-clock ms, from a request's wallTime."""
    for event in events:
        params = event.get("params", {})
        if event["method"] == "Network.requestWillBeSent" and "wallTime" in params:
            offset = params["wallTime"] - params["timestamp"]
            return lambda stamp: (stamp + offset) * 1000
    return None


def requests_of(events, to_wall):
    """Every request: url, start, response, end (wall ms)."""
    requests = {}
    for event in events:
        params = event.get("params", {})
        method = event["method"]
        if method == "Network.requestWillBeSent":
            entry = requests.setdefault(params["requestId"], {})
            entry.update(url=params["request"]["url"], start=to_wall(params["timestamp"]))
        elif method == "Network.responseReceived" and params.get("requestId") in requests:
            requests[params["requestId"]]["response"] = to_wall(params["timestamp"])
        elif method in ("Network.loadingFinished", "Network.loadingFailed") and params.get("requestId") in requests:
            requests[params["requestId"]]["end"] = to_wall(params["timestamp"])
    return sorted(requests.values(), key=lambda entry: entry.get("start", 0))


def paints_of(events, to_wall):
    """Lifecycle instants per document, in the order the documents started."""
    documents = []
    by_loader = {}
    for event in events:
        if event["method"] != "Page.lifecycleEvent":
            continue
        params = event["params"]
        loader = params["loaderId"]
        if loader not in by_loader:
            by_loader[loader] = {}
            documents.append(by_loader[loader])
        by_loader[loader].setdefault(params["name"], to_wall(params["timestamp"]))
    return documents


def bare_run(page):
    """Process start to the bare view's first contentful paint of the page (an address)."""
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    port = shell.free_port()
    program = shell.Program("bare view", [shell.BARE, page], "^Bare Web View$", page, False)
    env = program.environment(home, port)
    started = time.time() * 1000
    process = subprocess.Popen(program.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        target = shell.wait_for(lambda: shell.page_target(port, page), 60, 0.02, "the bare view's page")
        socket_ = shell.WebSocket(target)

        def painted():
            state = json.loads(socket_.evaluate(shell.PAINT_EXPRESSION) or "null") or {}
            paints = state.get("paints", {})
            if "first-contentful-paint" not in paints:
                return None
            return {name: state["origin"] + at - started for name, at in paints.items()}

        paints = shell.wait_for(painted, 60, 0.02, "the bare view's paint")
        socket_.close()
        return {"first_paint": paints["first-paint"], "first_contentful_paint": paints["first-contentful-paint"]}
    finally:
        shell.stop(process)
        shutil.rmtree(home, ignore_errors=True)


DASHBOARD_STATE = """JSON.stringify({href: location.href, origin: performance.timeOrigin,
  paints: Object.fromEntries(performance.getEntriesByType('paint').map(e => [e.name, e.startTime])),
  navigation: performance.getEntriesByType('navigation')[0] || null})"""


def desktop_dashboard_run(desktop):
    """The whole road to the dashboard, followed through one DevTools session."""
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    port = shell.free_port()
    env = desktop.environment(home, port, dashboard=True)
    prefix = f"http://127.0.0.1:{shell.DASHBOARD_PORT}/"
    with shell.DASHBOARD.lock:
        shell.DASHBOARD.loads = 0
    started = time.time() * 1000
    process = subprocess.Popen(desktop.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        target = shell.wait_for(lambda: shell.page_target(port, ""), 60, 0.005, "the window's DevTools target")
        attached = time.time() * 1000
        session = Session(target)
        session.call("Network.enable")
        session.call("Page.enable")
        session.call("Page.setLifecycleEventsEnabled", {"enabled": True})

        def dashboard_painted():
            session.pump(0.05)
            state = json.loads(session.evaluate(DASHBOARD_STATE) or "null") or {}
            if not state.get("href", "").startswith(prefix) or "first-contentful-paint" not in state["paints"]:
                return None
            return state

        state = shell.wait_for(dashboard_painted, 60, 0.0, "the dashboard shown")
        session.pump(1.5)  # a second load of the dashboard would start within this
        state = json.loads(session.evaluate(DASHBOARD_STATE))
        session.close()
        with shell.DASHBOARD.lock:
            loads = shell.DASHBOARD.loads
        to_wall = wall_clock(session.events)
        requests = requests_of(session.events, to_wall) if to_wall else []
        documents = paints_of(session.events, to_wall) if to_wall else []
        events = log_events(home)
        return {"started": started, "attached": attached, "state": state, "loads": loads,
                "requests": requests, "documents": documents, "log": events}
    finally:
        shell.stop(process)
        shutil.rmtree(home, ignore_errors=True)


CALL_LOOP = """(async () => {
  const args = btoa('{}');
  const call = () => new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', '/__ipc/invoke/desktop_get_shell_view');
    request.setRequestHeader('X-Tavren-Args', args);
    request.onload = () => resolve(request.responseText);
    request.onerror = () => reject(new Error('no answer'));
    request.send();
  });
  const times = [];
  for (let i = 0; i < %d; i++) {
    const start = performance.now();
    const text = await call();
    times.push(performance.now() - start);
    if (!JSON.parse(text).ok) throw new Error('refused: ' + text);
  }
  return times;
})()"""


def desktop_call_run(desktop):
    """One no-op call's round trip, many times, in the real window's page."""
    home = tempfile.mkdtemp(prefix="tavren-bench-")
    port = shell.free_port()
    env = desktop.environment(home, port)
    process = subprocess.Popen(desktop.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        target = shell.wait_for(lambda: shell.page_target(port, desktop.page_prefix), 60, 0.02, "the page")
        session = Session(target)
        # Once the page's own start-up has settled (its first probe answered, no session handed out).
        shell.wait_for(lambda: any(e.get("event") == "startup_snapshot" for e in log_events(home)), 60, 0.05,
                       "the page's first snapshot")
        time.sleep(1.0)
        times = session.evaluate(CALL_LOOP % CALLS, await_promise=True)
        session.close()
        if not isinstance(times, list) or len(times) != CALLS:
            raise RuntimeError(f"the call loop gave {times!r}")
        return sorted(times)
    finally:
        shell.stop(process)
        shutil.rmtree(home, ignore_errors=True)


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * (len(sorted_values) - 1)))))
    return sorted_values[index]


def short_url(url):
    if url.startswith("tavren://localhost"):
        return url[len("tavren://localhost"):]
    if url.startswith("http://127.0.0.1:"):
        return "dashboard " + url.split("/", 3)[-1].split("#")[0]
    return url


def timeline(run):
    """Named instants of one desktop run, in ms from process start."""
    started = run["started"]
    rows = []
    for event in run["log"]:
        label = f"log {event['event']} {event.get('outcome', '')}".strip()
        if event.get("durationMs") is not None:
            label += f" ({event['durationMs']} ms)"
        rows.append((event["at_ms"] - started, label))
    rows.append((run["attached"] - started, "bench: the window's DevTools target listed"))
    for request in run["requests"]:
        if "start" not in request:
            continue
        end = request.get("end")
        name = short_url(request["url"])
        if name.startswith("/__ipc/events"):
            name = "/__ipc/events" + ("?after" if "after=" in request["url"] else " (first)")
        span = f"until {end - started:.0f}, {end - request['start']:.0f} ms" if end else "still open when read"
        rows.append((request["start"] - started, f"request {name} ({span})"))
    for index, document in enumerate(run["documents"]):
        which = "page" if index == 0 else f"document {index + 1}"
        for name in ("commit", "DOMContentLoaded", "firstPaint", "firstContentfulPaint", "load"):
            if name in document:
                rows.append((document[name] - started, f"{which}: {name}"))
    return sorted(rows)


def dashboard_figures(run):
    state = run["state"]
    shown = state["origin"] + state["paints"]["first-contentful-paint"] - run["started"]
    page = run["documents"][0] if run["documents"] else {}
    first_paint = page.get("firstPaint")
    warmup = [e for e in run["log"] if e["event"] == "core_warmup" and e.get("outcome") != "retrying"]
    answered_before = bool(warmup and first_paint and warmup[0]["at_ms"] <= first_paint)
    return {"dashboard_shown": shown,
            "after_first_paint": (state["origin"] + state["paints"]["first-contentful-paint"] - first_paint)
            if first_paint else None,
            "core_answered_before_first_paint": answered_before,
            "window_first_paint": first_paint - run["started"] if first_paint else None,
            "loads": run["loads"]}


def main():
    shell.DASHBOARD = shell.DashboardServer()
    shell.DASHBOARD_PORT = shell.DASHBOARD.port
    for path in (shell.DESKTOP, shell.BARE, shell.FAKE_CORE):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the benchmarks first (bash bench/run)")
    desktop = shell.Program("desktop", [shell.DESKTOP], "^Orvel Tavren$", "tavren://localhost/", True)
    bare, runs, calls = [], [], []
    for round_number in range(1, ROUNDS + 1):
        bare.append(bare_run(f"http://127.0.0.1:{shell.DASHBOARD_PORT}/bare"))
        run = desktop_dashboard_run(desktop)
        run["figures"] = dashboard_figures(run)
        runs.append(run)
        times = desktop_call_run(desktop)
        calls.append({"median": statistics.median(times), "p99": percentile(times, 0.99)})
        figures = run["figures"]
        print(f"round {round_number}: bare view dashboard {bare[-1]['first_contentful_paint']:.0f} ms; desktop "
              f"dashboard {figures['dashboard_shown']:.0f} ms, window first paint "
              f"{figures['window_first_paint'] or 0:.0f} ms, dashboard after it "
              f"{figures['after_first_paint'] or 0:.0f} ms (Core answered before: "
              f"{figures['core_answered_before_first_paint']}), dashboard loads {figures['loads']}; "
              f"call median {calls[-1]['median']:.2f} ms p99 {calls[-1]['p99']:.2f} ms", flush=True)

    def median(values):
        values = [value for value in values if value is not None]
        return statistics.median(values) if values else float("nan")

    bare_shown = median(run["first_contentful_paint"] for run in bare)
    shown = median(run["figures"]["dashboard_shown"] for run in runs)
    print()
    print(f"medians over {ROUNDS} rounds (ms)")
    print(f"{'process start to dashboard shown':52} {shown:8.0f}  bare view {bare_shown:6.0f}  ratio "
          f"{shown / bare_shown:.2f} (target at most 1.5)")
    print(f"{'window first paint to dashboard shown':52} "
          f"{median(r['figures']['after_first_paint'] for r in runs if r['figures']['core_answered_before_first_paint']):8.0f}"
          f"  (target at most 150; rounds where the Core had answered before the first paint: "
          f"{sum(r['figures']['core_answered_before_first_paint'] for r in runs)} of {ROUNDS})")
    print(f"{'window first paint':52} {median(r['figures']['window_first_paint'] for r in runs):8.0f}  bare view "
          f"{median(run['first_paint'] for run in bare):6.0f} (its first paint of the dashboard)")
    print(f"{'one no-op page to native call, median':52} {median(c['median'] for c in calls):8.2f}  (target at most 2)")
    print(f"{'one no-op page to native call, 99th percentile':52} {median(c['p99'] for c in calls):8.2f}  (target at most 10)")
    print(f"{'dashboard loads per start (each round)':52} {[r['figures']['loads'] for r in runs]}")
    ordered = sorted(runs, key=lambda r: r["figures"]["dashboard_shown"])
    middle = ordered[len(ordered) // 2]
    print()
    print("timeline of the median round (ms from process start)")
    for at, label in timeline(middle):
        print(f"{at:8.0f}  {label}")


if __name__ == "__main__":
    main()
