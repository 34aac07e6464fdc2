#!/usr/bin/env python3
"""Serves a folder on http://127.0.0.1:PORT until Ctrl+C, for `make web-serve`.

Usage: serve-site.py FOLDER [PORT]

The terminal sends Ctrl+C to its whole foreground group, make included, and make then reports
the stop as a failure ("make: *** [Makefile:..: web-serve] Interrupt"). On a terminal the server
runs as a foreground group of its own, so that only the server hears it and ends with a plain
line; the terminal goes back to make's group afterwards."""
import functools
import http.server
import os
import signal
import sys


def serve(folder, port):
    class Handler(http.server.SimpleHTTPRequestHandler):
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                          ".wasm": "application/wasm"}

    handler = functools.partial(Handler, directory=folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        print(f"Serving {folder} on http://127.0.0.1:{port}/ (Ctrl+C stops it)", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            print("\nStopped.")


def main():
    folder = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
    try:
        tty = os.open("/dev/tty", os.O_RDWR)
    except OSError:
        tty = None
    if tty is None:
        serve(folder, port)
        return
    # A background group that sets the terminal's foreground is stopped by SIGTTOU unless it
    # ignores it.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    caller = os.tcgetpgrp(tty)
    os.setpgid(0, 0)
    os.tcsetpgrp(tty, os.getpgrp())
    try:
        serve(folder, port)
    finally:
        os.tcsetpgrp(tty, caller)


if __name__ == "__main__":
    main()
