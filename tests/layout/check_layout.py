#!/usr/bin/env python3
"""Checks the folder rule of src/ (docs/architecture.md).

The folders are used in one direction: base -> core -> updates -> app -> commands -> startup ->
shell; a file may include its own folder and the folders before it, never one after it. platform
is used by every folder but the hook proxy; context (used by the shell) uses base, platform and
core; the hook proxy uses base only, but for its Windows edge (src/hook_proxy/windows/), which
also uses the OS layer's Windows text conversion (platform/windows/). Only src/shell includes or links Qt, and src/base includes
nothing but the C++ standard library and links nothing.

Usage: check_layout.py [source root]   (default: the project's root). Prints each breach as
"path:line: what" and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

ORDER = ["base", "core", "updates", "app", "commands", "startup", "shell"]

# What each folder of src/ may include, besides itself.
ALLOWED = {folder: set(ORDER[: index + 1]) | {"platform"} for index, folder in enumerate(ORDER)}
ALLOWED["base"] = {"base"}
ALLOWED["platform"] = {"platform", "base"}
ALLOWED["context"] = {"context", "core", "platform", "base"}
ALLOWED["shell"] |= {"context"}
ALLOWED["hook_proxy"] = {"hook_proxy", "base"}
ALLOWED[""] = {"hook_proxy", "platform", "base"}  # src/main.cpp, the process entry
# The hook proxy's Windows edge may use the Windows back end of the OS layer, nothing else of it.
WINDOWS_EDGE = Path("hook_proxy/windows")
WINDOWS_EDGE_MAY_INCLUDE = "platform/windows/"
FOLDERS = set(ALLOWED) - {""}

# The headers of the C++ standard library (C++23), the C headers in their C++ form included.
STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono
cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine
csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque
exception execution expected filesystem flat_map flat_set format forward_list fstream functional
future generator initializer_list iomanip ios iosfwd iostream istream iterator latch limits list
locale map mdspan memory memory_resource mutex new numbers numeric optional ostream print queue
random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
spanstream sstream stack stacktrace stdexcept stdfloat stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
utility valarray variant vector version
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_INCLUDE = re.compile(r"^(Q[A-Za-z]|Qt[A-Za-z]*/)")
QT_LINK = re.compile(r"Qt6::|find_package\s*\(\s*Qt6\b|\bQt6_")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".in"}


def folder_of(relative: Path) -> str:
    return relative.parts[0] if len(relative.parts) > 1 else ""


def check_source(path: Path, relative: Path, breaches: list) -> None:
    folder = folder_of(relative)
    if folder not in ALLOWED:
        breaches.append(f"src/{relative}:1: a folder the layout does not know: src/{folder}/ (add it to the order)")
        return
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
        match = INCLUDE.match(line)
        if not match:
            continue
        bracket, name = match.groups()
        where = f"src/{relative}:{number}"
        if bracket == "<":
            if QT_INCLUDE.match(name) and folder != "shell":
                breaches.append(f"{where}: includes Qt (<{name}>) outside src/shell")
            elif folder == "base" and name not in STANDARD_HEADERS:
                breaches.append(f"{where}: src/base includes <{name}>, which is not the C++ standard library")
            continue
        target = name.split("/")[0] if "/" in name else None
        if target is None or target not in FOLDERS:
            if folder == "base" and target is not None:
                breaches.append(f'{where}: src/base includes "{name}", which is not the C++ standard library')
            continue
        if relative.parent == WINDOWS_EDGE and name.startswith(WINDOWS_EDGE_MAY_INCLUDE):
            continue
        if target not in ALLOWED[folder]:
            place = f"src/{folder}" if folder else "src/main.cpp"
            breaches.append(f'{where}: {place} includes "{name}": src/{target} may not be used from there')


def check_build_file(path: Path, relative: Path, breaches: list) -> None:
    folder = folder_of(relative)
    text = path.read_text(errors="replace")
    for number, line in enumerate(text.splitlines(), start=1):
        code = line.split("#", 1)[0]
        if folder != "shell" and QT_LINK.search(code):
            breaches.append(f"src/{relative}:{number}: links Qt outside src/shell")
        if folder == "base" and re.search(r"\btarget_link_libraries\b", code):
            breaches.append(f"src/{relative}:{number}: src/base links a library; it may use the standard library only")


def check(root: Path) -> list:
    source_root = root / "src"
    if not source_root.is_dir():
        return [f"{source_root}: no such folder"]
    breaches = []
    for path in sorted(source_root.rglob("*")):
        if not path.is_file():
            continue
        relative = path.relative_to(source_root)
        if path.name == "CMakeLists.txt" or path.suffix == ".cmake":
            check_build_file(path, relative, breaches)
        elif path.suffix in SOURCE_SUFFIXES:
            check_source(path, relative, breaches)
    return breaches


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    breaches = check(root)
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"layout check: {len(breaches)} breach(es) of the folder rule (docs/architecture.md)")
        return 1
    print("layout check: the folder rule holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
