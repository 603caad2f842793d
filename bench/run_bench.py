#!/usr/bin/env python3
"""Runs the Vorblin desktop benchmarks and prints their table.

scripts/bench builds and installs everything and then runs this under its own X server and
session bus. Every figure is a median over several runs with the smallest and the largest run
beside it; where the shell is compared with the floor program, the two are started alternately,
run by run, and the ratio is taken within each pair, because these machines are shared and a
noisy minute should hit both sides alike.
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402  (beside this file)

PR_SET_CHILD_SUBREAPER = 36
BACKEND_NAME = "vorblin-backend"

# What the pixel watcher looks for (see screen.py). The coin of the launcher page's header is drawn
# in its first frame; the primary button "Speichern & starten" has its full colour only while the
# buttons are enabled, which the page does once the read answer is in the form (they are drawn at
# half opacity while it waits), so a frame with that colour after the page's own "filled" mark is
# the frame that shows the filled form. The daily start's stand-in server shows one flat colour.
# Regions are generous: the windows sit at the top left of the screen (no window manager), with
# or without the shell's menu bar and Chromium's info bar above the page.
COIN_COLOUR, BUTTON_COLOUR, WORKSPACE_COLOUR = 0xE9BF4E, 0x243E53, 0x1F6F4A
PAGE_TARGET = screen.Target(COIN_COLOUR, (0, 0, 360, 240), 12)
FILLED_TARGET = screen.Target(BUTTON_COLOUR, (400, 300, 880, 700), 40)
WORKSPACE_TARGET = screen.Target(WORKSPACE_COLOUR, (200, 250, 600, 400), 200)
# The shell as it was before the rendering decision: WebKit's default policy and GTK's GL
# renderer (an explicit WEBKIT_DISABLE_DMABUF_RENDERER=0 keeps the engine's policy).
ENGINE_DEFAULTS = {"WEBKIT_DISABLE_DMABUF_RENDERER": "0", "GSK_RENDERER": "ngl"}
# What the shell decides on an X display without direct rendering (Xvfb), for the floor program,
# which takes `--never` beside it.
SAME_RENDERING = {"GDK_DEBUG": "gl-disable", "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "GSK_RENDERER": "cairo"}


# ---------------------------------------------------------------------------------------------
# Processes

def become_subreaper():
    # The web engine's helpers outlive their parents for a moment when a program ends; as the
    # subreaper, this driver inherits and reaps them instead of leaving zombies behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def parent_map():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ")".
        fields = text[text.rindex(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
    return parents


def descendants(root):
    children = {}
    for pid, parent in parent_map().items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid):
    """PSS, and USS (private pages) beside it: PSS shares the pages of libraries among every process
    that maps them, so on a shared machine it drops when someone else runs a web engine too."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if rest.strip().endswith("kB"):
                    values[name] = int(rest.split()[0])
    except OSError:
        pass
    return values.get("Pss", 0), values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


class Program:
    """One started benchmark program, with its report lines read from standard output."""

    def __init__(self, argv, env, log):
        self.started_ns = time.time_ns()
        self.process = subprocess.Popen(pinned(argv), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=log, close_fds=True)
        self.buffer = b""
        self.lines = {}

    def expect(self, tag, timeout):
        deadline = time.monotonic() + timeout
        while tag not in self.lines:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no '{tag}' line within {timeout} s")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"the program ended (status {self.process.wait()}) before '{tag}'")
            self.buffer += chunk
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                name, _, rest = line.decode().partition(" ")
                self.lines[name] = rest
        return self.lines[tag]

    def stop(self):
        tree = descendants(self.process.pid)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        deadline = time.monotonic() + 15
        while any(alive(pid) for pid in tree) and time.monotonic() < deadline:
            reap_orphans()
            time.sleep(0.02)
        for pid in tree:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        reap_orphans()


def fresh_env(base, root, name):
    """A new user as far as the programs can tell: own HOME and XDG_RUNTIME_DIR, nothing else."""
    home = os.path.join(root, name, "home")
    runtime = os.path.join(root, name, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    os.chmod(runtime, 0o700)
    env = {k: v for k, v in base.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    env["XDG_RUNTIME_DIR"] = runtime
    return env


# ---------------------------------------------------------------------------------------------
# Figures

def med(values):
    return statistics.median(values)


def spread(values, unit="ms", digits=1):
    return f"{med(values):.{digits}f} {unit} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def memory_of(root_pid):
    by_name, backend, uss = {}, 0, 0
    for pid in descendants(root_pid):
        name, (pss, private) = comm(pid), memory_kib(pid)
        if name == BACKEND_NAME or name == "python3":
            backend += pss
            continue
        by_name[name] = by_name.get(name, 0) + pss
        uss += private
    return {"pss_mib": sum(by_name.values()) / 1024, "uss_mib": uss / 1024,
            "pss_by_process_mib": {k: v / 1024 for k, v in sorted(by_name.items())},
            "backend_pss_mib": backend / 1024}


def ms_after(program, ns):
    return (ns - program.started_ns) / 1e6


class PageServer:
    """The launcher page for Chromium: the same three files from ui/ over http on loopback, with the
    page's bridge (window.vorblin.invoke over fetch, as in the floor program) and the benchmarks'
    observer in front of desktop.js. desktop_read runs the installed backend's read action for the
    current run's data directory, as the shell does; bench_ready is noted with its arrival time."""

    def __init__(self, ui, observer, backend):
        self.ui, self.backend = ui, backend
        self.data_dir = None
        self.ready = None
        self.calls = {}
        self.lock = threading.Lock()
        bridge = ("window.vorblin = {invoke: function (command, args) {"
                  " return fetch('/ipc/' + command, {method: 'POST', body: JSON.stringify(args || {})})"
                  ".then(function (r) { return r.json().then(function (v) { if (!r.ok) throw v; return v; }); });"
                  " }};\n")
        with open(os.path.join(ui, "index.html")) as f:
            index = f.read()
        index = index.replace('<script src="desktop.js" defer>',
                              '<script src="bench-bridge.js"></script><script src="bench-observer.js"></script>'
                              '<script src="desktop.js" defer>', 1)
        self.files = {"/index.html": (index.encode(), "text/html; charset=utf-8"),
                      "/bench-bridge.js": (bridge.encode(), "text/javascript"),
                      "/bench-observer.js": (observer.encode(), "text/javascript")}
        for name, kind in (("desktop.css", "text/css"), ("desktop.js", "text/javascript")):
            with open(os.path.join(ui, name), "rb") as f:
                self.files["/" + name] = (f.read(), kind)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                # The page from file:// (origin "null") calls the same bridge.
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                body, kind = owner.files.get(self.path, (b"", "text/plain"))
                self.reply(200 if body else 404, body, kind)

            def do_POST(self):
                arrived = time.time_ns()
                args = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                name = self.path.rsplit("/", 1)[-1]
                with owner.lock:
                    owner.calls.setdefault(name, arrived)
                if name == "bench_ready":
                    with owner.lock:
                        owner.ready = {"native_ns": arrived, "page": args}
                    self.reply(200, b"true", "application/json")
                elif name == "desktop_read":
                    out = subprocess.run([owner.backend, "read", "--data-dir", owner.data_dir],
                                         stdin=subprocess.DEVNULL, capture_output=True).stdout
                    self.reply(200 if out else 500, out or b'"read failed"', "application/json")
                else:
                    self.reply(404, json.dumps("no command " + name).encode(), "application/json")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        # The same page as files, for Chromium from file://; its bridge calls this server.
        self.file_dir = tempfile.mkdtemp(prefix="vorblin-bench-page-")
        for name, (body, _) in self.files.items():
            if name == "/bench-bridge.js":
                body = body.replace(b"fetch('/ipc/'", f"fetch('http://127.0.0.1:{self.port}/ipc/'".encode())
            with open(os.path.join(self.file_dir, name[1:]), "wb") as f:
                f.write(body)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self, data_dir):
        with self.lock:
            self.data_dir, self.ready, self.calls = data_dir, None, {}

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.ready:
                    return self.ready
            time.sleep(0.002)
        raise RuntimeError("Chromium's page never reported ready")


def observer_source(source):
    """The observer of bench/shell/bench_page.hpp, for a page served over http."""
    with open(os.path.join(source, "bench", "shell", "bench_page.hpp")) as f:
        text = f.read()
    script = re.search(r'R"js\((.*?)\)js"', text, re.S).group(1)
    for key, value in (("@BRIDGE@", "false"), ("@ROUNDS@", "0"), ("@PER_ROUND@", "0")):
        script = script.replace(key, value)
    return script.replace("location.protocol !== 'vorblin:'", "false")


# Where the benchmark programs run: `--cpus LIST` pins each of them (and everything it starts) with
# taskset, the same cores for every program compared.
PIN = []

# Chromium's own binary: Debian's /usr/bin/chromium is a shell script that reads /etc/chromium.d
# before it execs this one, which would count against Chromium.
CHROMIUM = "/usr/lib/chromium/chromium" if os.access("/usr/lib/chromium/chromium", os.X_OK) else shutil.which("chromium")


def pinned(argv):
    return PIN + argv


def chromium_argv(url, profile):
    argv = [CHROMIUM, "--app=" + url, "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
            "--window-position=0,0", "--window-size=1280,860", "--password-store=basic"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return argv


def startup_once(variant, env, log, settle, pages):
    """One start: exec → first frame of the page → frame that shows the filled form, with the page's
    content marks as phases, and memory `settle` seconds after that frame."""
    watcher = screen.Watcher({"page": PAGE_TARGET})
    chromium = variant.get("chromium", False)
    argv = variant["argv"]
    if chromium:
        data_dir = os.path.join(env["HOME"], ".local", "share", "de.vorblin.vorblin.desktop")
        os.makedirs(data_dir)
        pages.reset(data_dir)
        url = (f"file://{pages.file_dir}/index.html" if variant.get("file")
               else f"http://127.0.0.1:{pages.port}/index.html")
        argv = chromium_argv(url, os.path.join(env["HOME"], "profile"))
    env = dict(env, **variant.get("env", {}))
    load = float(loadavg().split()[0])
    if variant.get("shipped"):
        return shipped_once(argv, env, log, settle, watcher, load)
    watcher.start()
    program = Program(argv, env, log)
    try:
        if chromium:
            ready = pages.wait_ready(90)
            calls = dict(pages.calls)
        else:
            ready = json.loads(program.expect("ready", 90))
            calls = {k[5:]: int(v) for k, v in program.lines.items() if k.startswith("call_")}
        page = ready["page"]
        origin_ns = page["time_origin"] * 1e6
        filled_ns = origin_ns + page["filled"] * 1e6
        at = lambda ms: (origin_ns + ms * 1e6 - program.started_ns) / 1e6
        # Only a grab made after the form was filled counts for the filled frame.
        watcher.add("filled", FILLED_TARGET, not_before_ns=filled_ns)
        drawn_ns = watcher.wait_for("filled", 60)
        figures = {
            "drawn_ms": ms_after(program, drawn_ns),
            "first_frame_ms": ms_after(program, watcher.wait_for("page", 5)),
            "ready_ms": ms_after(program, ready["native_ns"]),
            "navigation_ms": at(0),
            "response_end_ms": at(page["response_end"]),
            "dom_content_loaded_ms": at(page["dom_content_loaded"]),
            "filled_ms": at(page["filled"]),
        }
        if "desktop_read" in calls:
            figures["read_called_ms"] = ms_after(program, calls["desktop_read"])
        if not chromium:
            figures["main_ms"] = ms_after(program, int(program.lines["main"]))
            figures["presented_ms"] = ms_after(program, int(program.lines["presented"]))
            if "read_answered" in program.lines:
                figures["read_answered_ms"] = ms_after(program, int(program.lines["read_answered"]))
        # The web engine keeps allocating for a moment after its first frames.
        time.sleep(max(0.0, settle - (time.time_ns() - drawn_ns) / 1e9))
        figures.update(memory_of(program.process.pid))
        figures["watch_poll_ms"] = med(watcher.poll_ns) / 1e6 if watcher.poll_ns else 0
        figures["load"] = load
        return figures
    finally:
        watcher.stop()
        program.stop()


def shipped_once(argv, env, log, settle, watcher, load):
    """The program users run, which reports nothing: pixels only. The page draws every button at half
    opacity while it waits for its read answer, so the primary button's exact colour is the frame
    with the filled form."""
    watcher.add("filled", FILLED_TARGET)
    watcher.start()
    program = Program(argv, env, log)
    try:
        drawn_ns = watcher.wait_for("filled", 60)
        figures = {"drawn_ms": ms_after(program, drawn_ns),
                   "first_frame_ms": ms_after(program, watcher.wait_for("page", 5))}
        time.sleep(max(0.0, settle - (time.time_ns() - drawn_ns) / 1e9))
        figures.update(memory_of(program.process.pid))
        figures["load"] = load
        return figures
    finally:
        watcher.stop()
        program.stop()


def startup_variants(opts):
    observed = [os.path.join(opts.prefix, "lib", "vorblin", "vorblin-observed"), "startup"]
    floor = [os.path.join(opts.bench_bin, "vorblin-floor"), "startup",
             "--backend", os.path.join(opts.prefix, "lib", "vorblin", BACKEND_NAME)]
    # "shell" is the installed bin/vorblin, as users start it (the figure); "shell, observed" is the
    # bench build of the same program, which reports the phases.
    variants = {
        "shell": {"argv": [os.path.join(opts.prefix, "bin", "vorblin")], "shipped": True},
        "shell, observed": {"argv": observed},
        "floor": {"argv": floor + ["--never"], "env": SAME_RENDERING},
        "chromium": {"argv": None, "chromium": True},
        "chromium, file://": {"argv": None, "chromium": True, "file": True},
        "shell, engine defaults": {"argv": observed, "env": ENGINE_DEFAULTS},
        "shell, GTK's GL renderer": {"argv": observed, "env": {"GSK_RENDERER": "ngl"}},
    }
    if opts.other_prefix:
        variants["shell, other build"] = {"argv": [os.path.join(opts.other_prefix, "bin", "vorblin")],
                                          "shipped": True}
    if opts.tried:
        variants["shell, tried"] = {"argv": [os.path.join(opts.prefix, "bin", "vorblin")], "shipped": True,
                                    "env": opts.tried}
    for name in opts.leave_out:
        variants.pop(name, None)
    if not CHROMIUM:
        print("  chromium is not installed: left out", file=sys.stderr)
        variants.pop("chromium", None)
        variants.pop("chromium, file://", None)
    return variants


def bench_startup(opts, base, root, log):
    variants = startup_variants(opts)
    pages = PageServer(os.path.join(opts.source, "ui"), observer_source(opts.source),
                       os.path.join(opts.prefix, "lib", "vorblin", BACKEND_NAME))
    names = list(variants)
    results = {name: [] for name in names}
    for run in range(-1, opts.runs):  # run -1 warms the file cache and is not counted
        # Round-robin: each program starts first as often as the others.
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            env = fresh_env(base, root, f"startup-{run + 1}-{names.index(name)}")
            figures = startup_once(variants[name], env, log, opts.settle, pages)
            if run >= 0:
                results[name].append(figures)
            print(f"  start-up {name:22} run {run + 1}: drawn {figures['drawn_ms']:.1f} ms, "
                  f"first frame {figures['first_frame_ms']:.1f} ms, {figures['pss_mib']:.1f} MiB", file=sys.stderr)
    pages.server.shutdown()
    return results


def daily_once(argv, env, log, backend_dir):
    watcher = screen.Watcher({"workspace": WORKSPACE_TARGET, "page": PAGE_TARGET})
    load = float(loadavg().split()[0])
    watcher.start()
    program = Program(argv + ["--backend-dir", backend_dir], env, log)
    try:
        drawn_ns = watcher.wait_for("workspace", 60)
        ready = json.loads(program.expect("ready", 5))
        page = ready["page"]
        figures = {
            "drawn_ms": ms_after(program, drawn_ns),
            "first_frame_ms": ms_after(program, watcher.wait_for("page", 5)),
            "main_ms": ms_after(program, int(program.lines["main"])),
            "presented_ms": ms_after(program, int(program.lines["presented"])),
            "filled_ms": (page["time_origin"] * 1e6 + page["filled"] * 1e6 - program.started_ns) / 1e6,
            "load": load,
        }
        for name in ("desktop_read", "desktop_start"):
            if "call_" + name in program.lines:
                figures[name + "_called_ms"] = ms_after(program, int(program.lines["call_" + name]))
        return figures
    finally:
        watcher.stop()
        program.stop()


# The daily start's physical floor: a bare page in the floor program that checks the server's
# /healthz at once and then every 400 ms, as the launcher page does, and shows the server in a frame.
FLOOR_DAILY_HTML = """<!doctype html><html lang=de><head><meta charset=utf-8><title>Vorblin</title>
<link rel=stylesheet href=desktop.css></head><body style="margin:0">
<iframe id=workspace hidden style="border:0;width:100vw;height:100vh"></iframe>
<script src=desktop.js></script></body></html>"""
FLOOR_DAILY_JS = """'use strict';
const url = 'http://127.0.0.1:@PORT@';
async function healthy() { try { return (await fetch(url + '/healthz')).ok; } catch { return false; } }
(async () => {
    while (!(await healthy())) await new Promise((resolve) => setTimeout(resolve, 400));
    const frame = document.getElementById('workspace');
    frame.src = url;
    frame.hidden = false;
})();
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def daily_floor_once(opts, env, log, stand_in, page_dir):
    """The least a daily start can take with this server: the stand-in server started at exec, and
    the floor program polling it from a bare page."""
    port = free_port()
    with open(os.path.join(page_dir, "desktop.js"), "w") as f:
        f.write(FLOOR_DAILY_JS.replace("@PORT@", str(port)))
    data_dir = os.path.join(env["HOME"], "data")
    os.makedirs(data_dir)
    floor = [os.path.join(opts.bench_bin, "vorblin-floor"), "startup", "--never", "--ui", page_dir,
             "--backend", stand_in]
    watcher = screen.Watcher({"workspace": WORKSPACE_TARGET})
    load = float(loadavg().split()[0])
    watcher.start()
    server = Program([stand_in, "serve", "--data-dir", data_dir, "--port", str(port),
                      "--parent-pid", str(os.getpid())], env, log)
    program = Program(floor, dict(env, **SAME_RENDERING), log)
    try:
        drawn_ns = watcher.wait_for("workspace", 60)
        return {"drawn_ms": (drawn_ns - server.started_ns) / 1e6, "load": load}
    finally:
        watcher.stop()
        program.stop()
        server.stop()


def daily_shipped_once(argv, env, log):
    watcher = screen.Watcher({"workspace": WORKSPACE_TARGET, "page": PAGE_TARGET})
    load = float(loadavg().split()[0])
    watcher.start()
    program = Program(argv, env, log)
    try:
        drawn_ns = watcher.wait_for("workspace", 60)
        return {"drawn_ms": ms_after(program, drawn_ns), "first_frame_ms": ms_after(program, watcher.wait_for("page", 5)),
                "load": load}
    finally:
        watcher.stop()
        program.stop()


def bench_daily(opts, base, root, log):
    """exec → the local server's page painted in the workspace, for a user who chose "Auf diesem
    Computer" before, with the stand-in of a Python backend (bench/shell/daily_backend.py)."""
    backend_dir = os.path.join(root, "daily-backend")
    os.makedirs(backend_dir)
    stand_in = os.path.join(backend_dir, BACKEND_NAME)
    shutil.copy(os.path.join(opts.source, "bench", "shell", "daily_backend.py"), stand_in)
    os.chmod(stand_in, 0o755)
    observed = [os.path.join(opts.prefix, "lib", "vorblin", "vorblin-observed"), "startup"]
    page_dir = os.path.join(root, "daily-floor-page")
    os.makedirs(page_dir)
    with open(os.path.join(page_dir, "index.html"), "w") as f:
        f.write(FLOOR_DAILY_HTML)
    shutil.copy(os.path.join(opts.source, "ui", "desktop.css"), page_dir)
    # The installed program as users start it, in a copy of the prefix whose backend is the
    # stand-in: it finds its backend beside itself and reports nothing, so it is timed by pixels.
    shipped_prefix = os.path.join(root, "daily-prefix")
    os.makedirs(os.path.join(shipped_prefix, "bin"))
    shutil.copytree(os.path.join(opts.prefix, "lib", "vorblin"), os.path.join(shipped_prefix, "lib", "vorblin"),
                    ignore=shutil.ignore_patterns(BACKEND_NAME, "vorblin-observed"))
    shutil.copy(stand_in, os.path.join(shipped_prefix, "lib", "vorblin", BACKEND_NAME))
    os.symlink("../lib/vorblin/vorblin", os.path.join(shipped_prefix, "bin", "vorblin"))
    shipped = [os.path.join(shipped_prefix, "bin", "vorblin")]
    variants = {"shell": "shipped", "shell, observed": {}, "physical floor": None,
                "shell, engine defaults": ENGINE_DEFAULTS}
    if "shell, engine defaults" in opts.leave_out:
        del variants["shell, engine defaults"]
    names = list(variants)
    results = {name: [] for name in names}
    for run in range(-1, opts.runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            env = fresh_env(base, root, f"daily-{run + 1}-{names.index(name)}")
            if variants[name] is None:
                figures = daily_floor_once(opts, env, log, stand_in, page_dir)
            elif variants[name] == "shipped":
                figures = daily_shipped_once(shipped, env, log)
            else:
                figures = daily_once(observed, dict(env, **variants[name]), log, backend_dir)
            if run >= 0:
                results[name].append(figures)
            print(f"  daily {name:22} run {run + 1}: {figures['drawn_ms']:.1f} ms", file=sys.stderr)
    return results


def bench_parts(opts, base, root, log):
    """Not part of the table: the floor with one of the shell's start-up steps added at a time, run
    round-robin with the shell, to see which step costs time before the window is presented."""
    floor = [os.path.join(opts.bench_bin, "vorblin-floor"), "startup",
             "--backend", os.path.join(opts.prefix, "lib", "vorblin", BACKEND_NAME)]
    floor = floor + ["--never"]
    same = SAME_RENDERING
    variants = {
        "floor": {"argv": floor, "env": same},
        "+application": {"argv": floor + ["--with-application"], "env": same},
        "+menubar": {"argv": floor + ["--with-menubar"], "env": same},
        "+icon": {"argv": floor + ["--with-icon"], "env": same},
        "+new-context": {"argv": floor + ["--with-new-context"], "env": same},
        "+all four": {"argv": floor + ["--with-menubar", "--with-icon", "--with-new-context"], "env": same},
        "shell": {"argv": [os.path.join(opts.prefix, "lib", "vorblin", "vorblin-observed"), "startup"]},
    }
    names = list(variants)
    results = {name: [] for name in names}
    for run in range(-1, opts.runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            env = fresh_env(base, root, f"parts-{run + 1}-{names.index(name)}")
            figures = startup_once(variants[name], env, log, 0, None)
            if run >= 0:
                results[name].append(figures)
    lines = ["| variant | main → presented | main → navigation | exec → ready | exec → drawn |",
             "|---|---|---|---|---|"]
    for name in names:
        rows = results[name]
        lines.append(f"| {name} | {spread([r['presented_ms'] - r['main_ms'] for r in rows])} | "
                     f"{spread([r['navigation_ms'] - r['main_ms'] for r in rows])} | "
                     f"{spread([r['ready_ms'] for r in rows])} | {spread([r['drawn_ms'] for r in rows])} |")
    results["table"] = "\n".join(lines)
    print(results["table"], file=sys.stderr)
    return results


def bench_second_launch(opts, base, root, log):
    env = fresh_env(base, root, "second-launch")
    primary = Program([os.path.join(opts.prefix, "lib", "vorblin", "vorblin-observed"), "startup"], env, log)
    times = []
    try:
        primary.expect("ready", 60)
        installed = os.path.join(opts.prefix, "bin", "vorblin")
        for _ in range(opts.runs + 1):
            start = time.perf_counter_ns()
            status = subprocess.run([installed], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log).returncode
            times.append((time.perf_counter_ns() - start) / 1e6)
            if status != 0:
                raise RuntimeError(f"the second launch ended with status {status}")
    finally:
        primary.stop()
    return times[1:]  # the first one warms the file cache


def bench_bridge(opts, base, root, log):
    fixture_dir = os.path.join(root, "fixture")
    os.makedirs(fixture_dir)
    fixture = os.path.join(fixture_dir, BACKEND_NAME)
    shutil.copy(os.path.join(opts.bench_bin, "bench-fixture-backend"), fixture)
    common = ["bridge", "--fixture", fixture, "--rounds", str(opts.rounds), "--per-round", str(opts.per_round)]
    # The floor renders as the shell decides to on this display (see startup_variants).
    programs = {"shell": [os.path.join(opts.bench_bin, "vorblin-observed")] + common,
                "floor": [os.path.join(opts.bench_bin, "vorblin-floor")] + common + ["--never"]}
    floor_env = {"floor": SAME_RENDERING}
    results = {"shell": [], "floor": [], "action": []}
    for run in range(opts.runs):
        # The backend layer alone, without the web engine: run_action against bare spawns.
        out = subprocess.run([os.path.join(opts.bench_bin, "action_bench"), "--fixture", fixture, "--blocks",
                              str(opts.rounds), "--per-block", str(opts.per_round)],
                             check=True, capture_output=True, text=True).stdout
        action = json.loads(out)
        action = {"run_action_ms": med(action["run_action_ns"]) / 1e6,
                  "spawn_floor_ms": med(action["spawn_floor_ns"]) / 1e6,
                  "pool_round_trip_ms": med(action["pool_round_trip_ns"]) / 1e6}
        action["over_floor_ms"] = action["run_action_ms"] - action["spawn_floor_ms"]
        results["action"].append(action)
        order = ["shell", "floor"] if run % 2 == 0 else ["floor", "shell"]
        for kind in order:
            env = dict(fresh_env(base, root, f"bridge-{run}-{kind}"), **floor_env.get(kind, {}))
            program = Program(programs[kind], env, log)
            try:
                result = json.loads(program.expect("result", 300))
            finally:
                program.stop()
            if "error" in result.get("page", {}):
                raise RuntimeError(f"bridge run of {kind} failed: {result['page']['error']}")
            trips = result["round_trip_ns"]
            figures = {
                "not_found_ms": med(trips["bench_missing"]) / 1e6,
                "read_ms": med(trips["desktop_read"]) / 1e6,
                "spawn_floor_ms": med(result["spawn_floor_ns"]) / 1e6,
                "read_handling_ms": med(result["read_handling_ns"]) / 1e6,
                "calls": len(trips["bench_missing"]),
                "page_not_found_mean_ms": statistics.mean(result["page"]["page"]["not_found"]),
                "page_read_mean_ms": statistics.mean(result["page"]["page"]["read"]),
            }
            figures["read_over_floor_ms"] = figures["read_ms"] - figures["spawn_floor_ms"]
            results[kind].append(figures)
            print(f"  bridge {kind:5} run {run + 1}: not-found {figures['not_found_ms']:.3f} ms, "
                  f"read {figures['read_ms']:.3f} ms, spawn floor {figures['spawn_floor_ms']:.3f} ms",
                  file=sys.stderr)
    return results


def bench_stop(opts):
    out = subprocess.run([os.path.join(opts.bench_bin, "stop_bench"), "--runs", str(opts.runs), "--stops", "30"],
                         check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["runs"]
    return {"run_medians_ms": [med(r) / 1e6 for r in runs], "max_ms": max(max(r) for r in runs) / 1e6,
            "stops": sum(len(r) for r in runs)}


def bench_url(opts):
    ours = {"all": [], "valid": []}
    node = {"all": [], "valid": []}
    pattern = re.compile(r"(all|the) (\d+) inputs.*?: ([\d.]+) ns per URL \(median ([\d.]+)\)")
    script = os.path.join(opts.source, "bench", "url", "url_bench.mjs")
    data = os.path.join(opts.source, "tests", "data", "url", "urltestdata.json")
    for _ in range(opts.runs):
        out = subprocess.run([os.path.join(opts.build, "bench", "url", "url_bench"),
                              "--benchmark_filter=BM_ParseAndHref", "--benchmark_format=json",
                              "--benchmark_min_time=0.5"], check=True, capture_output=True, text=True).stdout
        for entry in json.loads(out)["benchmarks"]:
            key = "valid" if entry["name"].startswith("BM_ParseAndHrefValidOnly") else "all"
            # The counter is a rate inverted: seconds per URL.
            ours[key].append(entry["ns_per_url"] * 1e9)
        if shutil.which("node"):
            out = subprocess.run(["node", script, data], check=True, capture_output=True, text=True).stdout
            for which, _, _, median in pattern.findall(out):
                node["all" if which == "all" else "valid"].append(float(median))
    return {"ours": ours, "node": node}


# ---------------------------------------------------------------------------------------------
# The table

def verdict(ok):
    return "ja" if ok else "NEIN"


# Today's figures (docs/performance.md before the pixel benchmarks), which the bridge and the stop
# must not get worse than; 5 % is allowed for the noise of a shared machine.
TODAY = {"not_found_ms": 0.661, "read_ms": 1.712, "stop_ms": 0.242, "daily_ms": 4000.0}
TOLERANCE = 1.05


def ratio_text(values):
    return f"{med(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def paired(results, a, b, key):
    return [x[key] / y[key] for x, y in zip(results[a], results[b])]


def table(results):
    rows = []
    # Absent when only other parts ran (--only bridge,stop).
    st = results.get("startup")
    if st:
        s = st["shell"]
        load = spread([r["load"] for r in s], "")
        compare = [("chromium", "Chromium --app"), ("chromium, file://", "Chromium --app, page from file://"),
                   ("shell, observed", "the bench build with its reports"), ("floor", "floor, same rendering"),
                   ("shell, engine defaults", "shell, engine defaults (before)"),
                   ("shell, GTK's GL renderer", "shell, GTK's GL renderer"),
                   ("shell, tried", "bin/vorblin with the variables of --try"),
                   ("shell, other build", "bin/vorblin of --other-prefix")]
        drawn = spread([r["drawn_ms"] for r in s])
        for key, label in compare:
            if key not in st:
                continue
            r = paired(st, "shell", key, "drawn_ms")
            goal = "≤ 0.85×" if key == "chromium" else ""
            rows.append((f"launcher page drawn (exec of bin/vorblin → frame with the filled form) vs {label}", drawn,
                         spread([x["drawn_ms"] for x in st[key]]), ratio_text(r), goal,
                         verdict(med(r) <= 0.85) if goal else "", load))
        if "chromium" in st:
            r = paired(st, "shell", "chromium", "first_frame_ms")
            rows.append(("first frame of the page vs Chromium --app", spread([x["first_frame_ms"] for x in s]),
                         spread([x["first_frame_ms"] for x in st["chromium"]]), ratio_text(r), "", "", load))
        for key, label in compare:
            if key not in st:
                continue
            r = paired(st, "shell", key, "pss_mib")
            goal = "≤ 0.40×" if key == "chromium" else ""
            rows.append((f"memory (PSS, program + engine, {results['settle']:.0f} s after drawn) vs {label}",
                         spread([x["pss_mib"] for x in s], "MiB"), spread([x["pss_mib"] for x in st[key]], "MiB"),
                         ratio_text(r), goal, verdict(med(r) <= 0.4) if goal else "", load))
        if "chromium" in st:
            r = paired(st, "shell", "chromium", "uss_mib")
            rows.append(("memory, private pages only (USS), vs Chromium --app", spread([x["uss_mib"] for x in s], "MiB"),
                         spread([x["uss_mib"] for x in st["chromium"]], "MiB"), ratio_text(r), "", "", load))
    if "daily" in results:
        d = results["daily"]
        ds = [x["drawn_ms"] for x in d["shell"]]
        load = spread([x["load"] for x in d["shell"]], "")
        r = paired(d, "shell", "physical floor", "drawn_ms")
        rows.append(("daily start (exec → server page painted in the workspace) vs the physical floor (server "
                     "started at exec, a bare page polling)", spread(ds),
                     spread([x["drawn_ms"] for x in d["physical floor"]]), ratio_text(r), "≤ 1.10×",
                     verdict(med(r) <= 1.10), load))
        if "shell, observed" in d:
            r = paired(d, "shell", "shell, observed", "drawn_ms")
            rows.append(("the same vs the bench build with its reports", spread(ds),
                         spread([x["drawn_ms"] for x in d["shell, observed"]]), ratio_text(r), "", "", load))
        if "shell, engine defaults" in d:
            r = paired(d, "shell", "shell, engine defaults", "drawn_ms")
            rows.append(("the same vs the shell with the engine's defaults", spread(ds),
                         spread([x["drawn_ms"] for x in d["shell, engine defaults"]]), ratio_text(r), "", "", load))
    sl = results.get("second_launch")
    if sl:
        rows.append(("second launch: exec → exit 0", spread(sl), "", "", "≤ 20 ms", verdict(med(sl) <= 20)))
    b = results.get("bridge")
    if b:
        bs, bf = b["shell"], b["floor"]
        nf = [r["not_found_ms"] for r in bs]
        rows.append(("bridge: not-found round trip vs floor", spread(nf, digits=3),
                     spread([r["not_found_ms"] for r in bf], digits=3), "",
                     f"≤ today's {TODAY['not_found_ms']} ms", verdict(med(nf) <= TODAY["not_found_ms"] * TOLERANCE)))
        rd = [r["read_ms"] for r in bs]
        rows.append(("bridge: desktop_read round trip vs floor", spread(rd, digits=3),
                     spread([r["read_ms"] for r in bf], digits=3), "",
                     f"≤ today's {TODAY['read_ms']} ms", verdict(med(rd) <= TODAY["read_ms"] * TOLERANCE)))
        rows.append(("bridge: desktop_read − bare spawn (same run)", spread([r["read_over_floor_ms"] for r in bs], digits=3),
                     spread([r["read_over_floor_ms"] for r in bf], digits=3), "", "", ""))
        extra = [x["not_found_ms"] - y["not_found_ms"] for x, y in zip(bs, bf)]
        rows.append(("bridge: not-found, Vorblin − floor (pairs)", spread(extra, digits=3), "", "", "", ""))
        extra = [x["read_ms"] - y["read_ms"] for x, y in zip(bs, bf)]
        rows.append(("bridge: desktop_read, Vorblin − floor (pairs)", spread(extra, digits=3), "", "", "", ""))
        rows.append(("bridge: desktop_read, arrival → answer handed back",
                     spread([r["read_handling_ms"] for r in bs], digits=3),
                     spread([r["read_handling_ms"] for r in bf], digits=3), "", "", ""))
        ac = b["action"]
        rows.append(("run_action(\"read\") − bare spawn, without the engine",
                     spread([r["over_floor_ms"] for r in ac], digits=3), "", "", "", ""))
    if "stop" in results:
        stp = results["stop"]["run_medians_ms"]
        rows.append(("stop: child exit → stop returns", spread(stp, digits=3), "", "",
                     f"≤ today's {TODAY['stop_ms']} ms", verdict(med(stp) <= TODAY["stop_ms"] * TOLERANCE)))
    u = results.get("url")
    for key, label in (("all", "all inputs"), ("valid", "inputs that parse")):
        if not u or not u["ours"][key]:
            continue
        ours, node = u["ours"][key], u["node"][key]
        node_text = spread(node, "ns", 0) if node else "node fehlt"
        ok = verdict(med(ours) <= med(node)) if node else ""
        rows.append((f"URL parse + href, {label} (per URL) vs node", spread(ours, "ns", 0), node_text,
                     f"{med(ours) / med(node):.2f}" if node else "", "≤ node", ok))
    header = ("figure", "Vorblin", "compared with", "ratio", "goal", "met", "load (1 min) during the runs")
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    # Rows of the benchmarks that note no load per run carry the load before and after them.
    lines += ["| " + " | ".join(tuple(row) + ("",) * (len(header) - len(row))) + " |" for row in rows]
    return "\n".join(lines)


STARTUP_PHASES = [("main_ms", "main() reached"), ("presented_ms", "window presented, load started"),
                  ("navigation_ms", "navigation start in the web process"),
                  ("response_end_ms", "response end of index.html"), ("dom_content_loaded_ms", "DOMContentLoaded"),
                  ("read_called_ms", "desktop_read arrives at the native side"),
                  ("read_answered_ms", "its answer handed back"),
                  ("filled_ms", "read answer in the form (content mark)"), ("ready_ms", "report arrived"),
                  ("first_frame_ms", "first frame of the page on screen"),
                  ("drawn_ms", "frame with the filled form on screen (the figure)")]
DAILY_PHASES = [("main_ms", "main() reached"), ("presented_ms", "window presented, load started"),
                ("first_frame_ms", "first frame of the page on screen"),
                ("desktop_read_called_ms", "desktop_read arrives"),
                ("filled_ms", "read answer in the form (content mark)"),
                ("desktop_start_called_ms", "desktop_start arrives"),
                ("drawn_ms", "server page painted in the workspace (the figure)")]


def phase_table(group, phase_list):
    names = list(group)
    lines = ["| phase (ms after exec) | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for key, label in phase_list:
        cells = []
        for name in names:
            values = [r[key] for r in group[name] if key in r]
            cells.append(spread(values) if values else "")
        if any(cells):
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def phases(results):
    parts = []
    st = results.get("startup")
    if st:
        parts.append(phase_table(st, STARTUP_PHASES))
        names = list(st)
        lines = ["| process (PSS MiB, median) | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
        keys = sorted({k for n in names for r in st[n] for k in r["pss_by_process_mib"]})
        for key in keys:
            lines.append(f"| {key} | " + " | ".join(f"{med([r['pss_by_process_mib'].get(key, 0) for r in st[n]]):.1f}"
                                                    for n in names) + " |")
        parts.append("\n".join(lines))
    if "daily" in results:
        parts.append(phase_table(results["daily"], DAILY_PHASES))
    return "\n\n".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--prefix", required=True, help="where the build was installed")
    parser.add_argument("--out", required=True, help="folder for results.json, results.md and the logs")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--per-round", type=int, default=50)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--only", default="startup,daily,second_launch,bridge,stop,url")
    parser.add_argument("--cpus", default="", help="pin every benchmark program to these cores (taskset -c)")
    parser.add_argument("--leave-out", default="", help="start-up variants to leave out, separated by semicolons")
    parser.add_argument("--try", dest="tried_text", default="",
                        help="one more start-up variant: bin/vorblin with these variables (NAME=VALUE ...)")
    parser.add_argument("--other-prefix", default="",
                        help="one more start-up variant: bin/vorblin installed in this prefix (another build)")
    opts = parser.parse_args()
    opts.tried = dict(item.split("=", 1) for item in opts.tried_text.split())
    opts.leave_out = [name for name in opts.leave_out.split(";") if name]
    if opts.cpus:
        PIN[:] = ["taskset", "-c", opts.cpus]
    opts.bench_bin = os.path.join(opts.build, "bench-bin")
    only = set(opts.only.split(","))

    become_subreaper()
    os.makedirs(opts.out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vorblin-bench-")
    base = dict(os.environ)
    results = {"machine": {"nproc": os.cpu_count(), "load_before": loadavg()}, "settle": opts.settle}
    with open("/proc/cpuinfo") as f:
        models = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
    results["machine"]["cpu"] = models[0] if models else "?"
    try:
        with open(os.path.join(opts.out, "programs.log"), "wb") as log:
            if "startup" in only:
                results["startup"] = bench_startup(opts, base, root, log)
            if "daily" in only:
                results["daily"] = bench_daily(opts, base, root, log)
            if "parts" in only:
                results["parts"] = bench_parts(opts, base, root, log)
            if "second_launch" in only:
                results["second_launch"] = bench_second_launch(opts, base, root, log)
            if "bridge" in only:
                results["bridge"] = bench_bridge(opts, base, root, log)
            if "stop" in only:
                results["stop"] = bench_stop(opts)
            if "url" in only:
                results["url"] = bench_url(opts)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    results["machine"]["load_after"] = loadavg()

    with open(os.path.join(opts.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    if only & {"startup", "daily", "second_launch", "bridge", "stop", "url"}:
        m = results["machine"]
        text = (f"{m['nproc']} × {m['cpu']}, {opts.runs} runs, load average {m['load_before']} before, "
                f"{m['load_after']} after\n\n")
        text += table(results) + "\n\n" + phases(results) + "\n"
        with open(os.path.join(opts.out, "results.md"), "w") as f:
            f.write(text)
        print(text)
    else:
        print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
