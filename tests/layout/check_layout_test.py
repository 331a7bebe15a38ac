#!/usr/bin/env python3
"""The folder rule's check on scratch trees: a tree that keeps the rule passes, and each breach
added to it alone makes the check fail and name the file."""

import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = Path(__file__).with_name("check_layout.py")

# A small tree that keeps the rule: each folder uses the one before it, the shell uses Qt.
GOOD_TREE = {
    "src/main.cpp": '#include "hook_proxy/hook_proxy.h"\n',
    "src/base/url.cpp": '#include "base/url.h"\n#include <string>\n#include <optional>\n',
    "src/base/CMakeLists.txt": "add_library(tavren_base STATIC url.cpp)\n",
    "src/platform/process.cpp": '#include "platform/process.h"\n#include <unistd.h>\n',
    "src/core/model.cpp": '#include "base/url.h"\n#include "platform/process.h"\n#include <nlohmann/json.hpp>\n',
    "src/updates/session.cpp": '#include "core/model.h"\n',
    "src/app/navigation.cpp": '#include "updates/session.h"\n',
    "src/commands/dispatcher.cpp": '#include "app/navigation.h"\n#include "commands/dispatcher.h"\n',
    "src/startup/setup.cpp": '#include "commands/dispatcher.h"\n',
    "src/shell/window.cpp": '#include <QWebEngineView>\n#include <QtCore/QObject>\n#include "startup/setup.h"\n'
                            '#include "context/access.h"\n#include "window.moc"\n',
    "src/shell/CMakeLists.txt": "target_link_libraries(tavren_shell PUBLIC Qt6::Widgets)\n",
    "src/context/access.cpp": '#include "core/model.h"\n',
    "src/hook_proxy/hook_proxy.cpp": '#include "base/url.h"\n#include <unistd.h>\n',
}

# Each breach: the file added to the good tree (or put in place of one of its files) and its text.
BREACHES = [
    ("core includes app", "src/core/bad.cpp", '#include "app/navigation.h"\n'),
    ("updates includes commands", "src/updates/bad.h", '#include "commands/dispatcher.h"\n'),
    ("commands includes startup", "src/commands/bad.cpp", '#include "startup/setup.h"\n'),
    ("commands includes shell", "src/commands/bad.cpp", '#include "shell/window.h"\n'),
    ("startup includes shell", "src/startup/bad.cpp", '  #  include "shell/window.h"\n'),
    ("app includes context", "src/app/bad.cpp", '#include "context/access.h"\n'),
    ("context includes app", "src/context/bad.cpp", '#include "app/navigation.h"\n'),
    ("hook proxy includes core", "src/hook_proxy/bad.cpp", '#include "core/model.h"\n'),
    ("hook proxy includes platform", "src/hook_proxy/bad.cpp", '#include "platform/process.h"\n'),
    ("platform includes core", "src/platform/bad.cpp", '#include "core/model.h"\n'),
    ("base includes core", "src/base/bad.cpp", '#include "core/model.h"\n'),
    ("base includes a library", "src/base/bad.cpp", "#include <nlohmann/json.hpp>\n"),
    ("base includes a system header", "src/base/bad.cpp", "#include <unistd.h>\n"),
    ("base links a library", "src/base/CMakeLists.txt",
     "add_library(tavren_base STATIC url.cpp)\ntarget_link_libraries(tavren_base PRIVATE m)\n"),
    ("startup includes Qt", "src/startup/bad.cpp", "#include <QString>\n"),
    ("core includes a Qt module header", "src/core/bad.cpp", "#include <QtCore/QObject>\n"),
    ("context links Qt", "src/context/CMakeLists.txt", "target_link_libraries(tavren_context PUBLIC Qt6::Core)\n"),
    ("commands finds Qt", "src/commands/CMakeLists.txt", "find_package(Qt6 REQUIRED COMPONENTS Core)\n"),
    ("the entry includes the shell", "src/main.cpp", '#include "shell/run_desktop_app.h"\n'),
    ("an unknown folder", "src/tray/bad.cpp", '#include "core/model.h"\n'),
]


def lay_out(root: Path, files: dict) -> None:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run_check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def main() -> int:
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        good = Path(scratch) / "good"
        lay_out(good, GOOD_TREE)
        result = run_check(good)
        if result.returncode != 0:
            failures.append(f"the good tree failed the check:\n{result.stdout}")
        for label, name, text in BREACHES:
            tree = Path(scratch) / label.replace(" ", "-")
            lay_out(tree, {**GOOD_TREE, name: text})
            result = run_check(tree)
            if result.returncode != 1:
                failures.append(f"{label}: the check passed ({result.returncode}):\n{result.stdout}")
            elif name not in result.stdout:
                failures.append(f"{label}: the report does not name {name}:\n{result.stdout}")
    for failure in failures:
        print(failure)
    print(f"{len(BREACHES) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
