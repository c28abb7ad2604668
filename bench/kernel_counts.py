"""System calls and context switches per relayed request, for each relaying
process: ours (server and moleway) and the nginx proxy, 100-byte answers
under the http group's load.

The CPU figures say how much each side spends; these say on what. Most of
the relay's CPU is in the kernel, and a process's share of it follows the
system calls it makes; the context switches tell whether it sleeps between
requests or finds the next event waiting. Counted by `perf stat` attached to
each process (the raw_syscalls tracepoint and the context-switch software
counter), which slows nothing measurably, unlike strace."""
import shutil
import signal
import statistics
import subprocess
import tempfile
from pathlib import Path

NAME = "calls"
EVENTS = {"raw_syscalls:sys_enter": "system calls", "context-switches": "context switches"}


def perf_usable():
    """Whether perf can count the tracepoint here (it needs perf installed,
    tracefs, and the permission to attach to our own processes)."""
    if shutil.which("perf") is None:
        return False
    probe = subprocess.run(["perf", "stat", "-x,", "-e", ",".join(EVENTS), "--", "true"],
                           capture_output=True, text=True)
    return probe.returncode == 0 and "not supported" not in probe.stderr


def count_during(groups, run):
    """Runs `run()` with every group of processes counted (by name: a list
    of pids each, counted together); returns its result and
    {name: {event: count}}."""
    with tempfile.TemporaryDirectory() as tmp:
        outs = {name: Path(tmp) / f"{i}.csv" for i, name in enumerate(groups)}
        counters = [subprocess.Popen(["perf", "stat", "-x,", "-e", ",".join(EVENTS),
                                      "-p", ",".join(map(str, groups[name])), "-o", str(out)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for name, out in outs.items()]
        try:
            result = run()
        finally:
            for c in counters:
                c.send_signal(signal.SIGINT)  # perf prints its counts and ends
            for c in counters:
                c.wait(timeout=30)
        counts = {}
        for name, out in outs.items():
            counts[name] = {}
            for line in out.read_text().splitlines():
                fields = line.split(",")
                if len(fields) > 2 and fields[2] in EVENTS and fields[0].replace(".", "").isdigit():
                    counts[name][fields[2]] = float(fields[0])
            missing = set(EVENTS) - counts[name].keys()
            if missing:
                raise RuntimeError(f"perf counted no {', '.join(sorted(missing))} for {name} {groups[name]}")
        return result, counts


def kernel_counts_group(env, args, wrk, tree_pids):
    if not perf_usable():
        return ["## System calls and context switches per request", "",
                "Skipped: perf cannot count system calls here (linux-perf missing, or no tracefs).", ""]
    paths = {"nginx reverse proxy": (f"http://127.0.0.1:{env.proxy_port}/small", {"nginx proxy": env.proxy.pid}),
             "ours (path relay)": (f"http://127.0.0.1:{env.server_port}/{env.code}/small",
                                   {"server": env.server.pid, "moleway": env.moleway.pid})}
    per_request = {}  # (process, event) -> [one figure per round]
    for _ in range(args.rounds):
        for path, (url, processes) in paths.items():
            groups = {name: sorted(tree_pids(pid)) for name, pid in processes.items()}
            (rps, _, _), counts = count_during(groups, lambda: wrk(url, args.seconds))
            requests = rps * args.seconds
            for name in processes:
                for event in EVENTS:
                    per_request.setdefault((name, event), []).append(counts[name][event] / requests)
    lines = ["## System calls and context switches per request (100-byte answers, wrk, 50 connections; perf stat)",
             "", "| process | what | min | median | max |", "|---|---|---|---|---|"]
    for (name, event), values in per_request.items():
        lines.append(f"| {name} | {EVENTS[event]} | {min(values):.2f} | {statistics.median(values):.2f} | "
                     f"{max(values):.2f} |")
    return lines + ["", "Per request relayed, counted on each process while wrk ran.", ""]
