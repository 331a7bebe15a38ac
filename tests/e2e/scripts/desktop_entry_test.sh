#!/usr/bin/env bash
# scripts/install-desktop-entry, run for real in private XDG folders (never the user's): the entry
# becomes the handler of the deep-link scheme (`xdg-mime query default`), and a deep link reaches the
# program with the link as its one argument, through xdg-open for a plain path and through GLib's
# reader of desktop entries (`gio launch`) for a path with spaces, quotes, $, ` and a backslash. The
# "program" records its arguments. Runs inside tests/support/desktop-session (xdg-open asks for a
# display). Usage: desktop_entry_test.sh <source folder>
set -uo pipefail
source_root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavren-desktop-entry-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION
mkdir -p "$HOME"
entry=$XDG_DATA_HOME/applications/org.orvel.tavren.desktop.desktop
link='orvel-tavren-desktop://claim?token=abcdefghijklmnop&x=%41+$HOME'

# A program that writes each of its arguments on a line of its own.
make_program() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\nfor argument in "$@"; do printf "%%s\\n" "$argument"; done > "%s/arguments"\n' "$work" >"$1"
  chmod +x "$1"
}

# Waits up to ten seconds for the recorded arguments.
arguments_recorded() {
  for _ in $(seq 1 100); do
    [ -s "$work/arguments" ] && return 0
    sleep 0.1
  done
  return 1
}

plain=$work/bin/orvel-tavren-desktop
make_program "$plain"
bash "$source_root/scripts/install-desktop-entry" "$plain" >/dev/null || fail "the install step failed"
[ "$(xdg-mime query default x-scheme-handler/orvel-tavren-desktop)" = org.orvel.tavren.desktop.desktop ] ||
  fail "xdg-mime names $(xdg-mime query default x-scheme-handler/orvel-tavren-desktop) as the handler"
grep -qxF "Exec=$plain %u" "$entry" || fail "Exec is $(grep '^Exec=' "$entry")"
grep -qxF "MimeType=x-scheme-handler/orvel-tavren-desktop;" "$entry" || fail "no MimeType line"
grep -qxF "Name=Orvel Tavren" "$entry" || fail "no Name line"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$icon" ] || fail "the icon $icon is not there"
[ ! -e "$work/home/.local" ] || fail "something was written into the home folder's .local"

rm -f "$work/arguments"
xdg-open "$link" || fail "xdg-open failed"
if arguments_recorded; then
  [ "$(cat "$work/arguments")" = "$link" ] || fail "xdg-open handed over: $(cat "$work/arguments")"
else
  fail "xdg-open did not start the program"
fi

# A path the entry must quote; installing again replaces the entry. (No "%" in it: the entry writes
# it as "%%", as the format says, but GLib looks for the program before it reads that escape.)
odd=$work/odd\ \"dir\"\ \$x\ \`y\`\ back\\slash/orvel-tavren-desktop
make_program "$odd"
bash "$source_root/scripts/install-desktop-entry" "$odd" >/dev/null || fail "the install step failed for $odd"
[ "$(grep -c '^Exec=' "$entry")" -eq 1 ] || fail "the entry has $(grep -c '^Exec=' "$entry") Exec lines"
rm -f "$work/arguments"
gio launch "$entry" "$link" 2>"$work/gio.err" || fail "gio launch failed: $(cat "$work/gio.err")"
if arguments_recorded; then
  [ "$(cat "$work/arguments")" = "$link" ] || fail "gio launch handed over: $(cat "$work/arguments")"
else
  fail "gio launch did not start $odd (Exec: $(grep '^Exec=' "$entry"))"
fi

bash "$source_root/scripts/install-desktop-entry" "$work/no-such-program" 2>/dev/null && fail "a missing program was installed"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install-desktop-entry: the entry handles the deep links, for plain and quoted paths"
