#!/usr/bin/env bash
# scripts/run-desktop passes Ctrl-C, SIGTERM and SIGHUP sent to it on to the app and ends with the
# app's exit status, and refuses a Core path that is not an executable file before it sets up or
# builds anything. A copy of the script runs in a scratch tree of its own, whose setup and build
# steps are stand-ins and whose "app" records what reaches it.
# Usage: run_desktop_test.sh <source folder>
set -uo pipefail
source_root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavren-run-desktop-test.XXXXXX")
failures=0
script_pid=""
started_groups=()
cleanup() {
  # Whatever a run left behind: each run of the script leads a process group of its own.
  local group
  for group in "${started_groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/out" ] && sed 's/^/  | /' "$work/out" >&2
  failures=$((failures + 1))
}

# Waits up to ten seconds for the command to succeed.
eventually() {
  for _ in $(seq 1 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/app/bin" "$work/home"
cp "$source_root/scripts/run-desktop" "$tree/scripts/run-desktop"
printf '#!/bin/sh\necho setup >> "%s/steps"\n' "$work" > "$tree/scripts/setup"
printf '#!/bin/sh\necho build >> "%s/steps"\n' "$work" > "$tree/scripts/build"
printf '#!/bin/sh\necho "install-desktop-entry $1" >> "%s/steps"\n' "$work" > "$tree/scripts/install-desktop-entry"
# The app: notes its id and the Core it was given, then waits; a termination signal ends it with
# status 42 after noting which signal it was.
cat > "$tree/build/app/bin/orvel-tavren-desktop" <<APP
#!/usr/bin/env bash
printf '%s\n' "\${ORVEL_TAVREN_DESKTOP_CORE-}" > "$work/app.core"
sleep 300 &
sleeper=\$!
for signal in INT TERM HUP; do
  trap "echo \$signal > '$work/app.signal'; kill \$sleeper; exit 42" \$signal
done
echo \$\$ > "$work/app.pid"
wait \$sleeper
APP
chmod +x "$tree/build/app/bin/orvel-tavren-desktop"
printf '#!/bin/sh\nexit 0\n' > "$work/core-copy"
chmod +x "$work/core-copy"

# Runs the script from $work in the background with the Core given, as a terminal would start it
# (signals at their defaults), in a process group of its own; $script_pid is its process id.
start_script() {
  rm -f "$work/app.pid" "$work/app.signal" "$work/app.core" "$work/steps" "$work/out"
  (cd "$work" && exec setsid env --default-signal=INT,TERM,HUP,QUIT DISPLAY=:99 HOME="$work/home" \
      XDG_DATA_HOME="$work/home/data" ORVEL_TAVREN_DESKTOP_CORE="$1" \
      bash "$tree/scripts/run-desktop" >"$work/out" 2>&1) &
  script_pid=$!
  started_groups+=("$script_pid")
}

# The script's exit status once it has ended, or 255 when it did not end within ten seconds.
script_status() {
  if ! eventually sh -c "! kill -0 $script_pid 2>/dev/null"; then
    kill -KILL "$script_pid" 2>/dev/null
    wait "$script_pid" 2>/dev/null
    script_pid=""
    return 255
  fi
  wait "$script_pid"
  local status=$?
  script_pid=""
  return "$status"
}

# A signal sent to the script's own process reaches the app; the script ends with the app's status.
for signal in INT TERM HUP; do
  start_script "$work/core-copy"
  if ! eventually test -s "$work/app.pid"; then fail "$signal: the app did not start"; continue; fi
  app=$(cat "$work/app.pid")
  kill -s "$signal" "$script_pid"
  script_status
  status=$?
  [ "$status" -eq 42 ] || fail "$signal: the script ended with $status, not with the app's 42"
  [ "$(cat "$work/app.signal" 2>/dev/null)" = "$signal" ] || fail "$signal: the app did not get it"
  eventually sh -c "! kill -0 $app 2>/dev/null" || fail "$signal: the app still runs"
  rm -f "$work/app.pid"
done

# A relative Core path is taken from where the script was called. Before the start, the app's
# desktop entry is installed for the app that starts.
start_script core-copy
if eventually test -s "$work/app.core"; then
  [ "$(cat "$work/app.core")" = "$work/core-copy" ] || fail "the app was given $(cat "$work/app.core")"
  grep -qxF "install-desktop-entry $tree/build/app/bin/orvel-tavren-desktop" "$work/steps" ||
    fail "the desktop entry was not installed ($(tr '\n' ' ' < "$work/steps"))"
else
  fail "the app did not start with a relative Core path"
fi
eventually test -s "$work/app.pid" && kill -s TERM "$script_pid"
script_status
rm -f "$work/app.pid"

# A Core path that is not an executable file is refused before setup, build or start, and never
# announced as used.
mkdir -p "$work/a-folder"
printf 'not a program\n' > "$work/not-executable"
for core in "$work/no-such-core" "$work/a-folder" "$work/not-executable"; do
  start_script "$core"
  script_status
  status=$?
  [ "$status" -eq 2 ] || fail "$core: the script ended with $status, not 2"
  grep -q "ORVEL_TAVREN_DESKTOP_CORE names $core, which is not an executable file." "$work/out" ||
    fail "$core: no message names the path"
  grep -q "using the Core" "$work/out" && fail "$core: announced as used"
  [ ! -e "$work/steps" ] || fail "$core: setup or build ran ($(tr '\n' ' ' < "$work/steps"))"
  [ ! -e "$work/app.core" ] || fail "$core: the app was started"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "run-desktop: signals reach the app, bad Core paths are refused"
