"""Launch to warmup outcome, read from the program's own diagnostic log (the "desktop_launch" and
the succeeded "core_warmup" events of one process), for three kinds of start; medians of ROUNDS."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime

BUILD = os.environ.get("BENCH_BUILD_DIR", os.path.join(os.getcwd(), "build", "bench"))
BUNDLE = os.path.join(BUILD, "tests", "e2e", "runtime", "signed-bundle")
ROUNDS = int(os.environ.get("RUNTIME_SELECTION_ROUNDS", "7"))


def stamp(event):
    return datetime.fromisoformat(event["timestamp"].replace("Z", "+00:00")).timestamp()


def one_start(install, home, override):
    data = os.path.join(home, ".local", "share")
    logs = os.path.join(data, "org.orvel.tavren.desktop", "logs")
    shutil.rmtree(logs, ignore_errors=True)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, ORVEL_TAVREN_HOME=os.path.join(home, ".orvel-tavren"))
    env.pop("ORVEL_TAVREN_DESKTOP_CORE", None)
    if override:
        env["ORVEL_TAVREN_DESKTOP_CORE"] = os.path.join(install, "orvel-tavren")
    process = subprocess.Popen([os.path.join(install, "orvel-tavren-desktop")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(logs, "desktop-startup.jsonl")
    deadline = time.monotonic() + 60
    result = None
    while time.monotonic() < deadline and result is None:
        time.sleep(0.05)
        if not os.path.exists(log):
            continue
        events = [json.loads(line) for line in open(log) if line.strip()]
        launch = next((e for e in events if e["event"] == "desktop_launch"), None)
        warmup = next((e for e in events if e["event"] == "core_warmup" and e["outcome"] == "succeeded"), None)
        selection = next((e for e in events if e["event"] == "managed_core_initialize"), None)
        if launch and warmup and selection:
            result = ((stamp(warmup) - stamp(launch)) * 1000, selection.get("durationMs", 0))
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    if result is None:
        sys.exit("no warmup outcome within 60 s")
    return result


def main():
    if not os.path.isdir(BUNDLE):
        sys.exit(f"no signed test bundle at {BUNDLE}: build the bench configuration first")
    with tempfile.TemporaryDirectory() as scratch:
        install = os.path.join(scratch, "install")
        shutil.copytree(BUNDLE, install)
        without = "bundled Core, no promotion"
        kinds = {without: [], "already promoted": [], "first start (copies the Core)": [],
                 "override (no bundled Core check)": []}
        for _ in range(ROUNDS):
            home = tempfile.mkdtemp(dir=scratch)
            kinds["first start (copies the Core)"].append(one_start(install, home, override=False))
            kinds["already promoted"].append(one_start(install, home, override=False))
            # A file where the runtime folder belongs: setup skips the promotion, and every Core
            # command resolves to the verified bundled copy (the start before promotion existed).
            unpromoted = tempfile.mkdtemp(dir=scratch)
            app_data = os.path.join(unpromoted, ".local", "share", "org.orvel.tavren.desktop")
            os.makedirs(app_data)
            open(os.path.join(app_data, "core"), "w").close()
            kinds[without].append(one_start(install, unpromoted, override=False))
            kinds["override (no bundled Core check)"].append(
                one_start(install, tempfile.mkdtemp(dir=scratch), override=True))
        base = statistics.median(t for t, _ in kinds[without])
        print(f"{'start':34} {'launch to warmup outcome (median ms)':>38} {'selection (median ms)':>22} "
              f"{'vs no promotion':>16}")
        for name, samples in kinds.items():
            total = statistics.median(t for t, _ in samples)
            selection = statistics.median(s for _, s in samples)
            print(f"{name:34} {total:38.0f} {selection:22.0f} {100 * (total - base) / base:+15.1f}%")


main()
