#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target, one folder per target: the project's fixtures
(tests/fixtures, tests/unit/*/data, the URL corpus) and, where the tests keep their inputs inline,
the same kind of input written out here.

Usage: seeds.py <output folder>   (writes <output folder>/<target>/<digest> files)
"""

import base64
import glob
import hashlib
import json
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read(pattern):
    """The bytes of every file that matches the pattern below the project root."""
    texts = []
    for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
        with open(path, "rb") as file:
            texts.append(file.read())
    return texts


def utf8(texts):
    return [text.encode("utf-8") if isinstance(text, str) else text for text in texts]


CORE_REPLIES = "tests/fixtures/core-replies/*.json"
CORE_DATA = "tests/unit/core/data/*.json"


def contract_documents():
    return read("tests/fixtures/core-replies/bootstrap-*.json") + read("tests/fixtures/core-replies/status-*.json") + \
        read("tests/unit/core/data/bootstrap-*.json")


def json_documents():
    return read(CORE_REPLIES) + read(CORE_DATA)


HOOK_EVENTS = [
    '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"npm publish"}}',
    '{"hook_event_name":"  ","event":"pre_tool_use"}',
    '{"hookName":"user-prompt-submitted","prompt":"hi"}',
    '{"hookEventName":"PERMISSION_REQUEST_V2"}',
    '{"eventName":"BeforeShellExecution"}',
    '{"event":"  afterFileEdit \\n"}',
    '{"hook_event_name":"PreToolUse","hook_event_name":""}',
    '{"hook_event_name":"\\u00a0"}',
    '["PreToolUse"]',
    '{"event":"Stop"} trailing',
    '{"a":[1,2.5e3,-0,true,false,null,"\\ud83d\\ude00"],"b":{"c":{}}}',
]

DAEMON_ANSWERS = [
    '{"policy_action":"block","reason":"Not in policy"}',
    '{"policy_action":"allow"}',
    '{"continue":true}',
    '{"continue":false,"permission_decision_reason":"unreachable daemon"}',
    '{"behavior":"deny","interrupt":true,"message":"Not in policy"}',
    '{"reason":"Dangerous","hookSpecificOutput":{"permissionDecision":"deny","hookEventName":"PreToolUse"}}',
    '{"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":"From policy"}}',
    '{"decision":"block","reason":404}',
    '{"policy_action":"review","reason":{"why":["x"]}}',
]


def daemon_replies():
    replies = []
    for answer in DAEMON_ANSWERS:
        body = answer.encode("utf-8")
        replies.append(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" %
                       (len(body), body))
        replies.append(b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body)
    replies.append(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
    replies.append(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}")
    return replies


def launcher_configs():
    home = "/home/ada/.orvel-tavren"
    args = ["tavren", "hook", "--tavren-home", home, "--harness", "pi", "--json"]
    fields = {"python_executable": "/usr/bin/python3", "package_root": "/opt/tavren/lib", "tavren_home": home,
              "cli_args": args, "harness": "pi", "timeout_seconds": 30, "frozen_launcher": True}
    windows = dict(fields, python_executable="C:\\Python\\python.exe", package_root="\\\\server\\share\\lib",
                   tavren_home="C:\\Users\\ada\\.orvel-tavren", harness="copilot", timeout_seconds=0.25,
                   cli_args=["tavren", "hook", "--tavren-home", "C:\\Users\\ada\\.orvel-tavren", "--harness",
                             "copilot", "--home", "C:\\x", "--workspace", "C:\\w"])
    return [json.dumps(fields), json.dumps(list(fields.values())), json.dumps(windows),
            json.dumps(dict(fields, timeout_seconds=120.0, frozen_launcher=False))]


def daemon_states():
    return read("tests/fixtures/core-replies/daemon-state.json") + utf8([
        '{"host":"127.0.0.1","port":48123}', '{"host":"::1","port":1,"pid":7}', '["localhost",65535]',
        '{"host":"localhost","port":080}', '{"port":9,"host":"10.0.0.1"}'])


def url_inputs():
    with open(os.path.join(ROOT, "tests/unit/base/url_corpus/cases.json"), encoding="utf-8") as file:
        corpus = json.load(file)
    inputs = [text for group in corpus["inputs"].values() for text in group]
    inputs += [case["url"] for case in corpus["pathname_setter"]]
    return utf8(inputs)


SESSION_URLS = [
    "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc_1.def-2",
    "HTTP://127.1:8080?desktop_embed=1#tavren-token=tvds.a.b",
    "http://127.0.0.1:80/?desktop_embed=1#tavren-token=tvds.a.b",
    "http://127.0.0.1:8080/inbox?desktop_embed=1#tavren-token=tvds.a.b",
    "http://127.0.0.1:8080/?desktop_embed=1&x=2#tavren-token=tvds.a.b",
    "http://u:p@127.0.0.1:8080/?desktop_embed=1#tavren-token=tvds.a.b.c",
    "http://localhost:8080/?desktop_embed=1#tavren-token=tvds.a.b",
    "tvds.abc_1.def-2",
]


def handoff_inputs():
    with open(os.path.join(ROOT, "tests/unit/base/url_corpus/cases.json"), encoding="utf-8") as file:
        corpus = json.load(file)
    return utf8(SESSION_URLS + corpus["inputs"]["loopback"])


PREFERENCES = {"launchAtLogin": True, "notifications": False, "hideOnClose": True, "updateChannel": "beta"}

COMMAND_ARGUMENTS = [
    {},
    {"url": SESSION_URLS[0]},
    {"url": None, "view": "settings"},
    {"password": "correct horse", "totpCode": None},
    {"password": None, "totpCode": "123456"},
    {"reason": "dashboard_loaded", "elapsedMs": 1250, "status": "ready"},
    {"reason": "x", "elapsedMs": -1, "status": 3},
    {"elapsedMs": 18446744073709551615, "reason": "", "status": ""},
    {"preferences": PREFERENCES},
    {"preferences": dict(PREFERENCES, updateChannel=7)},
]


def command_arguments():
    return utf8([json.dumps(args) for args in COMMAND_ARGUMENTS] + ["[]", "null"])


def ipc_arguments():
    texts = [json.dumps(args, separators=(",", ":")) for args in COMMAND_ARGUMENTS]
    encoded = [base64.b64encode(text.encode("utf-8")).decode("ascii") for text in texts]
    return utf8(texts + encoded + ["after=0", "after=18446744073709551615", "after=-1", "", "e30", "e30=="])


def versions():
    return utf8([
        "3.0.96", "3.0.193\n3.1.0a2\n3.1.0rc1", "3.1.0.dev4\n3.0.1.post1\n3.1.0-alpha.2+post.1",
        "3.1.0+post.1\n3.1.0+post.01\n3.1.0+post.10", "v3.0.96", " \u00a0v3.1.0-beta.1 ", "4.0.0\n2.9.9\n3.0.0-0",
        "1.0.0-alpha.1\n1.0.0-alpha.beta\n1.0.0-rc.1+build.1", "orvel-tavren 3.1.0a2\n", "Tavren CLI version 3.0.190",
        "01.2.3", "1.2.3-01", "18446744073709551615.0.0", "3.1.0a2+local.7"])


RFC3339 = re.compile(rb'"(\d{4}-\d\d-\d\d[Tt ][0-9:.]+(?:[Zz]|[+-]\d\d:\d\d)?)"')


def times():
    found = set()
    for text in json_documents():
        found.update(RFC3339.findall(text))
    extra = ["9999-12-31T23:59:59Z", "2825-03-14T09:20:12Z\n2609-11-01T00:00:00Z", "0000-01-01T00:00:00+23:59",
             "2025-03-01t09:28:29.999999999999z", "2024-02-28T23:59:60Z\n2024-02-29T00:00:00-00:00",
             "1677-09-21T00:12:43.145224191Z\n2262-04-11T23:47:16.854775808Z", "2025-01-02T03:04:05.123456700+00:00"]
    return sorted(found) + utf8(extra)


def preferences_files():
    current = json.dumps(dict({"schema": "orvel-tavren-desktop-preferences.v3"}, **PREFERENCES), indent=2)
    return utf8([current, json.dumps(PREFERENCES),
                 json.dumps(dict({"schema": "orvel-tavren-desktop-preferences.v2"}, **PREFERENCES)),
                 '{"schema":null,"launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"Nightly"}',
                 '[true,false,true,"stable"]'])


def managed_pointers():
    pointer = {"schema": "orvel-tavren-core-install.v1", "version": "3.0.193",
               "sourceCommit": "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1", "target": "x86_64-unknown-linux-gnu",
               "relativePath": "versions/3.0.193/orvel-tavren",
               "sha256": "9f2b6c1d0e8a7f4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b",
               "installedAt": "2025-01-02T03:04:05.123+00:00"}
    return utf8([json.dumps(pointer, indent=2), json.dumps(list(pointer.values())),
                 json.dumps(dict(pointer, version="..", relativePath="versions/../orvel-tavren"))])


def core_update_states():
    state = {"schema": "orvel-tavren-core-update-state.v1", "lastCheckedAt": "2025-01-02T03:04:05.123+00:00",
             "lastUpdatedAt": None, "lastVersion": "3.0.193", "lastError": "The update feed is unavailable."}
    return utf8([json.dumps(state, indent=2) + "\n", json.dumps(list(state.values())),
                 '{"schema":"orvel-tavren-core-update-state.v0"}'])


def desktop_update_states():
    state = {"schema": "orvel-tavren-desktop-update-state.v1", "lastCheckedAt": "2025-01-02T03:04:05+00:00",
             "lastResult": "update-available", "lastKnownLatest": "3.0.97", "lastNotifiedVersion": None}
    return utf8([json.dumps(state, indent=2), '{"schema":"something else"}', '{"schema":""}'])


TARGETS = {
    "core_contract": contract_documents,
    "hook_json": lambda: json_documents() + utf8(HOOK_EVENTS + DAEMON_ANSWERS),
    "launcher_config": lambda: utf8(launcher_configs()),
    "daemon_state": daemon_states,
    "daemon_reply": daemon_replies,
    "url": url_inputs,
    "dashboard_handoff": handoff_inputs,
    "ipc_arguments": ipc_arguments,
    "command_arguments": command_arguments,
    "versions": versions,
    "times": times,
    "preferences_file": preferences_files,
    "managed_pointer": managed_pointers,
    "core_update_state": core_update_states,
    "desktop_update_state": desktop_update_states,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for target, seeds in TARGETS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        inputs = seeds()
        if not inputs:
            sys.exit(f"seeds.py: no seeds for {target}")
        for data in inputs:
            with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as file:
                file.write(data)


if __name__ == "__main__":
    main()
