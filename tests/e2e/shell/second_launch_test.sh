#!/usr/bin/env bash
# The real program started twice by the same user: the second launch hands its command line to
# the running one and ends; there is still one main window. Runs inside tests/support/desktop-session.
# Usage: second_launch_test.sh <orvel-tavren-desktop executable>
set -uo pipefail
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavren-second-launch.XXXXXX")
first_pid=""
cleanup() {
  if [ -n "$first_pid" ]; then kill "$first_pid" 2>/dev/null; wait "$first_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "second_launch_test: $*" >&2; [ -s "$work/first.log" ] && tail -n 20 "$work/first.log" >&2; exit 1; }

export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_DATA_HOME" "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

main_windows() { xdotool search --onlyvisible --name '^Orvel Tavren$' 2>/dev/null | wc -l; }

"$program" >"$work/first.log" 2>&1 &
first_pid=$!
for _ in $(seq 1 600); do
  [ "$(main_windows)" -ge 1 ] && break
  kill -0 "$first_pid" 2>/dev/null || fail "the first launch ended"
  sleep 0.1
done
[ "$(main_windows)" -eq 1 ] || fail "the first launch showed no main window"

started=$(date +%s%N)
timeout 60 "$program" "orvel-tavren-desktop://claim?token=second" >"$work/second.log" 2>&1
status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$status" -eq 0 ] || { cat "$work/second.log" >&2; fail "the second launch ended with $status"; }
[ "$elapsed_ms" -lt 10000 ] || fail "the second launch took ${elapsed_ms} ms"
kill -0 "$first_pid" 2>/dev/null || fail "the first launch ended when the second came"
sleep 1
[ "$(main_windows)" -eq 1 ] || fail "there are $(main_windows) main windows"
echo "second launch handed over in ${elapsed_ms} ms"
