#!/usr/bin/env python3
"""A stand-in for the Orvel Tavren Core's local dashboard, for scripts/run-desktop when no Core is
installed: one small page on 127.0.0.1, on a free port that it writes to the file given once it
listens. The fake Core hands the desktop a session address of this page.

Usage: stand-in-dashboard.py <port-file>
"""

import http.server
import os
import sys

PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Stand-in dashboard</title>
<style>
  body { margin: 0; font-family: sans-serif; color: #1d1f3a; background: #f6f7fb; }
  main { max-width: 720px; margin: 64px auto; padding: 32px 40px; border-radius: 14px; background: #fff;
         box-shadow: 0 6px 18px rgba(40, 40, 90, 0.08); }
  h1 { margin: 0 0 16px; font-size: 24px; }
  p { line-height: 1.5; color: #3c4060; }
  code { font-size: 0.95em; }
</style>
</head>
<body>
<main>
  <h1>Stand-in dashboard</h1>
  <p>This page stands in for the local dashboard of the Orvel Tavren Core. No Core is installed on
  this computer, so <code>scripts/run-desktop</code> started the project's fake Core
  (<code>tests/fixtures/fake_core</code>) as the Desktop's Core and this page on a loopback port.</p>
  <p>The Desktop started, warmed the fake Core up, took its dashboard session and handed this window
  over to it: that is the whole start-up road. With a real Core, its own dashboard shows here.</p>
</main>
</body>
</html>
""".encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *arguments):
        pass


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as out:
        out.write(f"{server.server_address[1]}\n")
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
