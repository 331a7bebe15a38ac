#!/usr/bin/env python3
"""What another local user of the computer sees while the Desktop works.

Run as that user: watch_processes.py <folder> <uid of the watched user>. Until <folder>/stop
exists it reads, as fast as it can, every process's command line and, where it may, its
environment, and writes each distinct one it read to <folder>/seen as one line
("cmdline <pid> <text>" or "environ <pid> <text>", NULs and line ends as spaces). Every loopback
listener of the watched user that appears after the start gets 16 connections that send nothing,
and each one the listener closes is opened again at once, so that its table stays full;
<folder>/holding-<port> holds how many the first round made. At the end <folder>/passes
holds how many times every process was read.
"""
import os
import select
import socket
import sys

IDLE_CONNECTIONS = 16
LISTEN_STATE = "0A"
LOOPBACK = "0100007F"


def listeners(uid):
    ports = set()
    try:
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                address, port = fields[1].split(":")
                if fields[3] == LISTEN_STATE and address == LOOPBACK and fields[7] == uid:
                    ports.add(int(port, 16))
    except OSError:
        pass
    return ports


def connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return None


def refill(held):
    """Opens again every held connection that its listener closed."""
    for port, connections in held.items():
        if not connections:
            continue
        readable, _, _ = select.select(connections, [], [], 0)
        for closed in readable:
            try:
                still_open = closed.recv(1, socket.MSG_DONTWAIT) != b""
            except OSError:
                still_open = False
            if still_open:
                continue
            closed.close()
            connections.remove(closed)
            replacement = connect(port)
            if replacement is not None:
                connections.append(replacement)


def main():
    folder, uid = sys.argv[1], sys.argv[2]
    stop = os.path.join(folder, "stop")
    known = listeners(uid)
    held = {}
    seen = set()
    passes = 0
    with open(os.path.join(folder, "seen"), "w", encoding="latin-1") as out:
        while not os.path.exists(stop):
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                for name in ("cmdline", "environ"):
                    try:
                        with open("/proc/%s/%s" % (pid, name), "rb") as source:
                            data = source.read()
                    except OSError:
                        continue
                    if data and (name, data) not in seen:
                        seen.add((name, data))
                        text = data.replace(b"\0", b" ").replace(b"\n", b" ").decode("latin-1")
                        out.write("%s %s %s\n" % (name, pid, text))
                        out.flush()
            for port in listeners(uid) - known - held.keys():
                connections = []
                for _ in range(IDLE_CONNECTIONS):
                    connection = connect(port)
                    if connection is None:
                        break
                    connections.append(connection)
                held[port] = connections
                with open(os.path.join(folder, "holding-%d" % port), "w") as note:
                    note.write(str(len(connections)))
            refill(held)
            passes += 1
    with open(os.path.join(folder, "passes"), "w") as note:
        note.write(str(passes))


main()
