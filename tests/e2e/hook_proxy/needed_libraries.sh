#!/usr/bin/env bash
# The executable runs on every hook event of every agent, so it loads only the C runtime: the desktop
# (Qt, the web engine, libcurl, the C++ runtime) comes from the desktop library it opens itself.
# Usage: needed_libraries.sh <executable>
set -euo pipefail
needed=$(objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }')
echo "needed libraries: $(echo $needed)"
[ -n "$needed" ] || { echo "no NEEDED entries read from $1"; exit 1; }
unexpected=$(echo "$needed" | grep -v -E '^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|ld-linux-x86-64\.so\.2)$' || true)
if [ -n "$unexpected" ]; then
  echo "the executable loads more than the C runtime: $(echo $unexpected)"
  exit 1
fi
