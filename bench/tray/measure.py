#!/usr/bin/env python3
"""The tray's way to the dashboard against the window's own hand-off, in one desktop session.

Each round starts the desktop from a fresh home with the fake Core as its Core (it answers at once)
and a dashboard of this script on a loopback port, with the web engine's remote debugging on and
the desktop's menus reported on standard error (test hooks of the bench build):
- the window's own hand-off: from the "dashboard_navigation" event of the start-up road (the page
  handing the window to the dashboard) to the first contentful paint of that dashboard document;
- a tray click: a right click on the icon in the XEmbed tray opens the real menu; from just before
  the click on "Review approvals" to the first contentful paint of the inbox document: the click's
  way through the tray menu, a new Core bootstrap, the tray refresh and the window's hand-off.
Medians over the rounds; the target is the click within 1.5x of the window's own hand-off.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell_start"))
import measure as shell  # noqa: E402  (the start-up bench's DevTools client, server and helpers)

ROUNDS = int(os.environ.get("TRAY_BENCH_ROUNDS", "5"))
MENU_PREFIX = "ORVEL_TAVREN_DESKTOP_E2E_MENU="
PAINT = """JSON.stringify({href: location.href, origin: performance.timeOrigin,
  paints: Object.fromEntries(performance.getEntriesByType('paint').map(e => [e.name, e.startTime]))})"""


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True, check=False).stdout


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        name, _, value = line.partition("=")
        values[name] = int(value) if value.isdigit() else value
    return values


def docked_icon(pid):
    """The program's window inside the tray's panel: its centre on the screen."""
    panels = [geometry(w) for w in xdotool("search", "--classname", "panel").split()]
    for window in xdotool("search", "--pid", str(pid)).split():
        place = geometry(window)
        for panel in panels:
            if ("X" in place and panel["X"] <= place["X"] < panel["X"] + panel["WIDTH"]
                    and panel["Y"] <= place["Y"] < panel["Y"] + panel["HEIGHT"] and place["WIDTH"] < panel["WIDTH"]):
                return place["X"] + place["WIDTH"] // 2, place["Y"] + place["HEIGHT"] // 2
    return None


def menus(stderr_path):
    found = []
    with open(stderr_path, errors="replace") as lines:
        for line in lines:
            if line.startswith(MENU_PREFIX):
                found.append(json.loads(line[len(MENU_PREFIX):]))
    return found


def event_time_ms(log, name, outcome):
    try:
        with open(log) as lines:
            for line in lines:
                event = json.loads(line)
                if event.get("event") == name and event.get("outcome") == outcome:
                    stamp = datetime.strptime(event["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
                    return (stamp - datetime(1970, 1, 1)).total_seconds() * 1000
    except OSError:
        return None
    return None


def painted(debugging_port, prefix):
    """The first contentful paint (ms since the epoch) of the window's document under `prefix`."""
    target = shell.page_target(debugging_port, "http://127.0.0.1:")
    if not target:
        return None
    try:
        socket_ = shell.WebSocket(target)
        try:
            value = socket_.evaluate(PAINT)
        finally:
            socket_.close()
    except (OSError, RuntimeError):
        return None
    if not value:
        return None
    state = json.loads(value)
    if not state["href"].startswith(prefix) or "first-contentful-paint" not in state["paints"]:
        return None
    return state["origin"] + state["paints"]["first-contentful-paint"]


def one_round(dashboard_port):
    home = tempfile.mkdtemp(prefix="tavren-tray-bench-")
    debugging_port = shell.free_port()
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_RUNTIME_DIR": runtime,
                "ORVEL_TAVREN_DESKTOP_CORE": shell.FAKE_CORE, "ORVEL_TAVREN_HOME": os.path.join(home, ".orvel-tavren"),
                "TAVREN_FAKE_CORE_DASHBOARD_PORT": str(dashboard_port),
                "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{debugging_port}",
                "ORVEL_TAVREN_DESKTOP_E2E_MENUS": "1", "ORVEL_TAVREN_DESKTOP_E2E_STATUS_REFRESH_MS": "3600000"})
    log = os.path.join(home, ".local", "share", "org.orvel.tavren.desktop", "logs", "desktop-startup.jsonl")
    stderr_path = os.path.join(home, "stderr.txt")
    with open(stderr_path, "w") as stderr:
        process = subprocess.Popen([shell.DESKTOP], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        home_prefix = f"http://127.0.0.1:{dashboard_port}/?"
        shown = shell.wait_for(lambda: painted(debugging_port, home_prefix), 60, 0.05, "the dashboard shown")
        handed = shell.wait_for(lambda: event_time_ms(log, "dashboard_navigation", "succeeded"), 30, 0.05, "the hand-off")
        handoff = shown - handed
        time.sleep(1.0)  # the start-up road is over
        icon = shell.wait_for(lambda: docked_icon(process.pid), 30, 0.1, "the docked icon")
        seen = len(menus(stderr_path))
        xdotool("mousemove", str(icon[0]), str(icon[1]))
        xdotool("click", "3")
        menu = shell.wait_for(lambda: [m for m in menus(stderr_path)[seen:] if m["menu"] == "tray"], 30, 0.02, "the menu")[-1]
        item = next(i for i in menu["items"] if i["id"] == "route-inbox")
        xdotool("mousemove", str(item["x"] + item["width"] // 2), str(item["y"] + item["height"] // 2))
        clicked = time.time() * 1000
        xdotool("click", "1")
        inbox = shell.wait_for(lambda: painted(debugging_port, f"http://127.0.0.1:{dashboard_port}/inbox?"), 60, 0.01,
                               "the inbox shown")
        return {"window_handoff": handoff, "tray_click": inbox - clicked}
    finally:
        shell.stop(process)
        shutil.rmtree(home, ignore_errors=True)


def main():
    for path in (shell.DESKTOP, shell.FAKE_CORE):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the benchmarks first (bash bench/run)")
    dashboard = shell.DashboardServer()
    rounds = []
    for number in range(1, ROUNDS + 1):
        figures = one_round(dashboard.port)
        rounds.append(figures)
        print(f"round {number}: " + ", ".join(f"{k} {v:.0f} ms" for k, v in figures.items()), flush=True)
    handoff = statistics.median(r["window_handoff"] for r in rounds)
    click = statistics.median(r["tray_click"] for r in rounds)
    print()
    print(f"medians over {ROUNDS} rounds")
    print(f"{'window hand-off to dashboard shown':40} {handoff:8.0f} ms")
    print(f"{'tray click to inbox shown':40} {click:8.0f} ms")
    print(f"{'ratio (target at most 1.5)':40} {click / handoff:8.2f}")


if __name__ == "__main__":
    main()
