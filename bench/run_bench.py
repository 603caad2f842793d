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
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
BACKEND_NAME = "vorblin-backend"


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
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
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


def startup_once(kind, args, env, log, settle):
    program = Program(args, env, log)
    try:
        main_ns = int(program.expect("main", 60))
        ready = json.loads(program.expect("ready", 60))
        page = ready["page"]
        origin_ns = page["time_origin"] * 1e6
        at = lambda ms: (origin_ns + ms * 1e6 - program.started_ns) / 1e6
        figures = {
            "ready_ms": (ready["native_ns"] - program.started_ns) / 1e6,
            "main_ms": (main_ns - program.started_ns) / 1e6,
            "presented_ms": (int(program.lines["presented"]) - program.started_ns) / 1e6,
            "navigation_ms": at(0),
            "response_end_ms": at(page["response_end"]),
            "dom_content_loaded_ms": at(page["dom_content_loaded"]),
            "filled_ms": at(page["filled"]),
        }
        # Measured a fixed time after the page is ready, as the figure asks: the web engine
        # keeps allocating for a moment after the first paint.
        time.sleep(settle)
        by_name, backend, uss = {}, 0, 0
        for pid in descendants(program.process.pid):
            name, (pss, private) = comm(pid), memory_kib(pid)
            if name == BACKEND_NAME:
                backend += pss
                continue
            by_name[name] = by_name.get(name, 0) + pss
            uss += private
        figures["pss_mib"] = sum(by_name.values()) / 1024
        figures["uss_mib"] = uss / 1024
        figures["pss_by_process_mib"] = {k: v / 1024 for k, v in sorted(by_name.items())}
        figures["backend_pss_mib"] = backend / 1024
        return figures
    finally:
        program.stop()


def bench_startup(opts, base, root, log):
    shell = [os.path.join(opts.prefix, "lib", "vorblin", "vorblin-observed"), "startup"]
    floor = [os.path.join(opts.bench_bin, "vorblin-floor"), "startup",
             "--backend", os.path.join(opts.prefix, "lib", "vorblin", BACKEND_NAME)]
    results = {"shell": [], "floor": []}
    for run in range(-1, opts.runs):  # run -1 warms the file cache and is not counted
        order = [("shell", shell), ("floor", floor)]
        if run % 2:
            order.reverse()
        for kind, argv in order:
            env = fresh_env(base, root, f"startup-{run + 1}-{kind}")
            figures = startup_once(kind, argv, env, log, opts.settle)
            if run >= 0:
                results[kind].append(figures)
            print(f"  start-up {kind:5} run {run + 1}: {figures['ready_ms']:.1f} ms, "
                  f"{figures['pss_mib']:.1f} MiB", file=sys.stderr)
    return results


def bench_parts(opts, base, root, log):
    """Not part of the table: the floor with one of the shell's start-up steps added at a time, run
    round-robin with the shell, to see which step costs time before the window is presented."""
    floor = [os.path.join(opts.bench_bin, "vorblin-floor"), "startup",
             "--backend", os.path.join(opts.prefix, "lib", "vorblin", BACKEND_NAME)]
    variants = {
        "floor": floor,
        "+application": floor + ["--with-application"],
        "+menubar": floor + ["--with-menubar"],
        "+icon": floor + ["--with-icon"],
        "+new-context": floor + ["--with-new-context"],
        "+all four": floor + ["--with-menubar", "--with-icon", "--with-new-context"],
        "shell": [os.path.join(opts.prefix, "lib", "vorblin", "vorblin-observed"), "startup"],
    }
    names = list(variants)
    results = {name: [] for name in names}
    for run in range(-1, opts.runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            env = fresh_env(base, root, f"parts-{run + 1}-{names.index(name)}")
            figures = startup_once(name, variants[name], env, log, 0)
            if run >= 0:
                results[name].append(figures)
    lines = ["| variant | main → presented | main → navigation | exec → ready |", "|---|---|---|---|"]
    for name in names:
        rows = results[name]
        lines.append(f"| {name} | {spread([r['presented_ms'] - r['main_ms'] for r in rows])} | "
                     f"{spread([r['navigation_ms'] - r['main_ms'] for r in rows])} | "
                     f"{spread([r['ready_ms'] for r in rows])} |")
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
    programs = {"shell": [os.path.join(opts.bench_bin, "vorblin-observed")] + common,
                "floor": [os.path.join(opts.bench_bin, "vorblin-floor")] + common}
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
            program = Program(programs[kind], fresh_env(base, root, f"bridge-{run}-{kind}"), log)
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


def table(results):
    rows = []
    s, f = results["startup"]["shell"], results["startup"]["floor"]
    ratio = [a["ready_ms"] / b["ready_ms"] for a, b in zip(s, f)]
    rows.append(("start-up (exec → read answer in the form)", spread([r["ready_ms"] for r in s]),
                 spread([r["ready_ms"] for r in f]), f"{med(ratio):.3f} ({min(ratio):.3f}–{max(ratio):.3f})",
                 "≤ 1.10×", verdict(med(ratio) <= 1.10)))
    ratio = [a["pss_mib"] / b["pss_mib"] for a, b in zip(s, f)]
    rows.append(("memory (PSS, program + web engine, 2 s after ready)", spread([r["pss_mib"] for r in s], "MiB"),
                 spread([r["pss_mib"] for r in f], "MiB"), f"{med(ratio):.3f} ({min(ratio):.3f}–{max(ratio):.3f})",
                 "≤ 1.10×", verdict(med(ratio) <= 1.10)))
    ratio = [a["uss_mib"] / b["uss_mib"] for a, b in zip(s, f)]
    rows.append(("memory, private pages only (USS), same moment", spread([r["uss_mib"] for r in s], "MiB"),
                 spread([r["uss_mib"] for r in f], "MiB"), f"{med(ratio):.3f} ({min(ratio):.3f}–{max(ratio):.3f})",
                 "", ""))
    rows.append(("backend PSS at that moment", spread([r["backend_pss_mib"] for r in s], "MiB"),
                 spread([r["backend_pss_mib"] for r in f], "MiB"), "", "apart", ""))
    b = results["bridge"]
    bs, bf = b["shell"], b["floor"]
    nf = [r["not_found_ms"] for r in bs]
    rows.append(("bridge: not-found round trip", spread(nf, digits=3), spread([r["not_found_ms"] for r in bf], digits=3),
                 "", "≤ 0.6 ms", verdict(med(nf) <= 0.6)))
    rows.append(("bridge: desktop_read, arrival → answer handed back", spread([r["read_handling_ms"] for r in bs], digits=3),
                 spread([r["read_handling_ms"] for r in bf], digits=3), "", "", ""))
    rest = [r["read_ms"] - r["read_handling_ms"] for r in bs]
    rows.append(("bridge: desktop_read, the rest of the round trip", spread(rest, digits=3),
                 spread([r["read_ms"] - r["read_handling_ms"] for r in bf], digits=3), "", "", ""))
    extra = [a["not_found_ms"] - c["not_found_ms"] for a, c in zip(bs, bf)]
    rows.append(("bridge: not-found, Vorblin − floor (pairs)", spread(extra, digits=3), "", "", "", ""))
    over = [r["read_over_floor_ms"] for r in bs]
    rows.append(("bridge: desktop_read round trip", spread([r["read_ms"] for r in bs], digits=3),
                 spread([r["read_ms"] for r in bf], digits=3), "", "", ""))
    rows.append(("bridge: bare posix_spawn + read (same run)", spread([r["spawn_floor_ms"] for r in bs], digits=3),
                 spread([r["spawn_floor_ms"] for r in bf], digits=3), "", "", ""))
    rows.append(("bridge: desktop_read − spawn floor", spread(over, digits=3),
                 spread([r["read_over_floor_ms"] for r in bf], digits=3), "", "≤ 0.6 ms", verdict(med(over) <= 0.6)))
    ac = b["action"]
    rows.append(("run_action(\"read\") without the web engine", spread([r["run_action_ms"] for r in ac], digits=3),
                 "", "", "", ""))
    rows.append(("run_action − bare spawn floor (same process)", spread([r["over_floor_ms"] for r in ac], digits=3),
                 "", "", "", ""))
    rows.append(("worker pool: empty job there and back", spread([r["pool_round_trip_ms"] for r in ac], digits=3),
                 "", "", "", ""))
    st = results["stop"]["run_medians_ms"]
    extra = [a["read_ms"] - c["read_ms"] for a, c in zip(bs, bf)]
    rows.append(("bridge: desktop_read, Vorblin − floor (pairs)", spread(extra, digits=3), "", "", "", ""))
    rows.append(("stop: child exit → stop returns", spread(st, digits=3), "", "", "≤ 5 ms", verdict(med(st) <= 5)))
    sl = results["second_launch"]
    rows.append(("second launch: exec → exit 0", spread(sl), "", "", "≤ 120 ms", verdict(med(sl) <= 120)))
    u = results["url"]
    for key, label in (("all", "all inputs"), ("valid", "inputs that parse")):
        ours, node = u["ours"][key], u["node"][key]
        if not ours:
            continue
        node_text = spread(node, "ns", 0) if node else "node fehlt"
        ok = verdict(med(ours) <= med(node)) if node else ""
        rows.append((f"URL parse + href, {label} (per URL)", spread(ours, "ns", 0), node_text,
                     f"{med(ours) / med(node):.2f}" if node else "", "≤ node", ok))
    header = ("figure", "Vorblin", "floor / node", "ratio", "goal", "met")
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def phases(results):
    names = ["main_ms", "presented_ms", "navigation_ms", "response_end_ms", "dom_content_loaded_ms", "filled_ms", "ready_ms"]
    lines = ["| phase (ms after exec) | Vorblin | floor |", "|---|---|---|"]
    for name in names:
        s = [r[name] for r in results["startup"]["shell"]]
        f = [r[name] for r in results["startup"]["floor"]]
        lines.append(f"| {name[:-3]} | {spread(s)} | {spread(f)} |")
    lines += ["", "| process (PSS MiB, median) | Vorblin | floor |", "|---|---|---|"]
    keys = sorted({k for r in results["startup"]["shell"] + results["startup"]["floor"]
                   for k in r["pss_by_process_mib"]})
    for key in keys:
        s = [r["pss_by_process_mib"].get(key, 0) for r in results["startup"]["shell"]]
        f = [r["pss_by_process_mib"].get(key, 0) for r in results["startup"]["floor"]]
        lines.append(f"| {key} | {med(s):.1f} | {med(f):.1f} |")
    return "\n".join(lines)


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
    parser.add_argument("--only", default="startup,second_launch,bridge,stop,url")
    opts = parser.parse_args()
    opts.bench_bin = os.path.join(opts.build, "bench-bin")
    only = set(opts.only.split(","))

    become_subreaper()
    os.makedirs(opts.out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vorblin-bench-")
    base = dict(os.environ)
    results = {"machine": {"nproc": os.cpu_count(), "load_before": loadavg()}}
    with open("/proc/cpuinfo") as f:
        models = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
    results["machine"]["cpu"] = models[0] if models else "?"
    try:
        with open(os.path.join(opts.out, "programs.log"), "wb") as log:
            if "startup" in only:
                results["startup"] = bench_startup(opts, base, root, log)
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
    if only >= {"startup", "second_launch", "bridge", "stop", "url"}:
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
