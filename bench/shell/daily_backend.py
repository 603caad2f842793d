#!/usr/bin/python3
"""Stand-in for the real Python backend in the daily-start benchmark: the same contract as
vorblin-backend, with the costs measured on the real one. Every action is a fresh interpreter that
needs about 0.3 s before it answers (imports, the database, the settings file); the server opens
its port and answers /healthz about 0.8 s after it starts. The user has chosen "Auf diesem
Computer" before, so the read answer is configured SQLite. The served page is one flat colour
that the benchmark's pixel watcher looks for (WORKSPACE_COLOUR in run_bench.py).

Installed by the benchmark driver as DIR/vorblin-backend; nothing else runs it."""

import json
import os
import sys
import time

ACTION_SECONDS = 0.3
SERVE_READY_SECONDS = 0.8
LAUNCHER_ORIGIN = "vorblin://localhost"
PAGE = (b"<!doctype html><html lang=de><head><meta charset=utf-8><title>Vorblin</title></head>"
        b"<body style='margin:0;background:#1f6f4a;height:100vh'></body></html>")



def settle(seconds):
    """Sleeps until `seconds` after this process was started (the interpreter's own start counts)."""
    with open("/proc/self/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    left = seconds - (time.clock_gettime(time.CLOCK_BOOTTIME) - started)
    if left > 0:
        time.sleep(left)


def serve(port):
    import http.server
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler(http.server.BaseHTTPRequestHandler))
    server.serve_forever()


def handler(base):
    return type("Handler", (base,), {"log_message": lambda self, *args: None, "do_GET": do_get})


def do_get(self):
    if self.path == "/healthz":
        body, kind = b'{"status":"ok"}', "application/json"
    else:
        body, kind = PAGE, "text/html; charset=utf-8"
    self.send_response(200)
    self.send_header("Content-Type", kind)
    self.send_header("Content-Length", str(len(body)))
    self.send_header("Cache-Control", "no-store")
    self.send_header("Access-Control-Allow-Origin", LAUNCHER_ORIGIN)
    self.send_header("Content-Security-Policy", "frame-ancestors " + LAUNCHER_ORIGIN)
    self.end_headers()
    self.wfile.write(body)


def main(argv):
    args = dict(zip(argv[1::2], argv[2::2]))
    action = argv[0] if argv else ""
    data_dir = args.get("--data-dir", "")
    if action == "serve":
        settle(SERVE_READY_SECONDS)
        serve(int(args["--port"]))
        return 0
    sys.stdin.read()
    settle(ACTION_SECONDS)
    if action == "read":
        answer = {"kind": "sqlite", "server_url": None,
                  "mysql": {"host": "", "port": 3306, "database": "", "user": "", "password_saved": False,
                            "tls": True},
                  "data_dir": data_dir, "configured": True}
    elif action in ("test", "save"):
        answer = {"ok": True, "configured": True}
    else:
        print(json.dumps({"error": "Unbekannte Aktion"}))
        return 2
    print(json.dumps(answer))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
