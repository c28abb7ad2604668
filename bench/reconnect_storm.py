#!/usr/bin/python3
"""Reconnect storm: N tunnels come back at once after a server restart.

Starts the Release server on free loopback ports with a fresh database,
connects N light tunnel clients (a quarter with a range TCP port, a quarter
with an HTTP port, a quarter with both, a quarter plain), then per round
kills the server with SIGKILL and, in a second storm, stops it with SIGTERM,
restarting it each time on the same database while every client retries
with a short randomised backoff. Measures the time from the restart until
every tunnel is online again (from the clients' answers, and when the status
API first showed them all), the server's peak RSS during the storm and its
RSS afterwards; checks that every tunnel got back the ports it had and that
no public port was ever given to two tunnels (clients' answers, status API
snapshots during the storm, the API and the database afterwards, and a
listener on every assigned port). Exits non-zero when a check fails.

    bench/reconnect_storm.py [--tunnels 3000,1000] [--rounds 1] [--deadline 300] [--out FILE]

The clients and the checks live in tests/blackbox/storm.py, shared with the
black-box test of the same storm at a smaller scale.
"""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))

from admin_client import login  # noqa: E402
from bench import add_tunnels  # noqa: E402
from conftest import ServerProcess, free_port  # noqa: E402
import conftest  # noqa: E402
from storm import (Fleet, Tunnel, check_server_view, connect_all, expected_kinds, quiet_ranges,  # noqa: E402
                   raise_fd_limit, restart_storm, shared_ports)


def server_binary(tmp, build):
    """A private copy of the server, so a rebuild meanwhile cannot change it between restarts."""
    given = os.environ.get("TUNNEL_SERVER")
    if given:
        source = Path(given)
    else:
        source = ROOT / "build" / "tunnel-server"
        if build:
            built = subprocess.run(["flock", "/tmp/release.lock", "cmake", "--build", str(ROOT / "build"), "-j2",
                                    "--target", "tunnel-server", "moleway"], capture_output=True, text=True)
            if built.returncode != 0:
                sys.exit("build failed:\n" + built.stdout[-4000:] + built.stderr[-4000:])
    copy = tmp / "tunnel-server"
    subprocess.run(["flock", "/tmp/release.lock", "cp", str(source), str(copy)], check=True)
    return copy


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def seconds(value):
    return "-" if value is None else f"{value:.2f} s"


def store_calls(srv):
    """(count, total seconds) of the server's store calls since it started, from /metrics."""
    text = login(srv).get(f"{srv.base}/metrics", timeout=30).text
    values = {}
    for line in text.splitlines():
        for name in ("tunnel_store_call_seconds_count", "tunnel_store_call_seconds_sum"):
            if line.startswith(name + " "):
                values[name] = float(line.split()[1])
    return values.get("tunnel_store_call_seconds_count", 0), values.get("tunnel_store_call_seconds_sum", 0.0)


def one_count(count, args, tmp):
    """Every storm of one tunnel count; returns (result rows, problems)."""
    work = tmp / f"n{count}"
    (work / "data").mkdir(parents=True)
    db_dir = work / "data"
    if args.db_dir:
        db_dir = Path(tempfile.mkdtemp(prefix="reconnect-storm-db-", dir=args.db_dir))
    tcp_count = sum(1 for i in range(count) if i % 4 in (0, 2))
    http_count = sum(1 for i in range(count) if i % 4 in (1, 2))
    tcp_start, http_start = quiet_ranges(tcp_count, http_count)
    env = dict(os.environ)
    env.update({
        "DB_PATH": str(db_dir / "tunnel.db"),
        "SERVER_PORT": str(free_port()),
        "SUBDOMAIN_PORT": str(free_port()),
        "TCP_PORT_START": str(tcp_start),
        "TCP_PORT_END": str(tcp_start + tcp_count - 1),
        "HTTP_PORT_START": str(http_start),
        "HTTP_PORT_END": str(http_start + http_count - 1),
        "TUNNEL_SECRET_KEY_FILE": str(work / "secret.key"),
    })
    started = []

    def start():
        srv = ServerProcess(env, cwd=work)
        started.append(srv)
        return srv

    rows, problems = [], []
    srv = start()
    fleet = None
    try:
        srv.wait_listening()
        session = login(srv)
        pairs = [(f"S{i:07d}", f"storm-key-{i:07d}") for i in range(count)]
        add_tunnels(env["DB_PATH"], pairs)
        tunnels = [Tunnel(i, code, key) for i, (code, key) in enumerate(pairs)]
        fleet = Fleet(srv.port, tunnels, first_delay=args.first_delay, max_delay=args.max_delay,
                      connect_timeout=15, answer_timeout=args.deadline)
        baseline, first = connect_all(fleet, srv, args.deadline)
        rows.append({"how": "first connect", "tunnels": count, "all_online_s": first["all_online_s"],
                     "rss_after_kib": first["rss_kib"]})
        for check in (expected_kinds(tunnels, baseline), shared_ports(baseline), fleet.conflicts()):
            if check:
                problems.append(f"N={count} first connect: {list(check.items())[:3]}")
        problems += [f"N={count} first connect: {p}" for p in check_server_view(session, srv.base, env["DB_PATH"],
                                                                                   baseline)]
        for r in range(args.rounds):
            for how in ("kill", "term"):
                srv, result = restart_storm(fleet, srv, start, how, login, baseline, args.deadline,
                                            settle=args.settle, poll_status=not args.no_poll)
                result["round"] = r + 1
                result["store_calls"], result["store_seconds"] = store_calls(srv)
                after = check_server_view(login(srv), srv.base, env["DB_PATH"], baseline)
                result["problems"] += after
                problems += [f"N={count} {how} round {r + 1}: {p}" for p in result["problems"]]
                rows.append(result)
                print(f"N={count} {how} round {r + 1}: all online {seconds(result['all_online_s'])}, "
                      f"peak {mib(result['peak_rss_kib'])}, after {mib(result['rss_after_kib'])}, "
                      f"problems {len(result['problems'])}", flush=True)
    finally:
        if fleet is not None:
            fleet.stop()
        for s in started:
            s.kill()
        log = work / "server.log"
        log.write_text("\n".join(s.output() for s in started))
        if args.db_dir:
            shutil.rmtree(db_dir, ignore_errors=True)
    return rows, problems


def failures_text(failures):
    """Failed attempts other than the refusals while the server was down."""
    other = {k: v for k, v in failures.items() if k != "connection refused"}
    return ", ".join(f"{k}: {v}" for k, v in sorted(other.items())) or "0"


def table(rows, args):
    lines = ["| N | storm | round | listening | first online | median online | all online (clients) | "
             "all online (status API) | peak RSS | VmHWM | RSS after | attempts | refused while down | other failures | "
             "server refusals | port conflicts | ports changed | store calls (mean wait+run) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["how"] == "first connect":
            lines.append(f"| {r['tunnels']} | first connect (fresh server) | - | - | - | - | "
                         f"{seconds(r['all_online_s'])} | - | - | - | {mib(r['rss_after_kib'])} | - | - | - | - | 0 | - | - |")
            continue
        how = "kill -9" if r["how"] == "kill" else "SIGTERM"
        lines.append(
            f"| {r['tunnels']} | {how} | {r['round']} | {seconds(r['listening_s'])} | {seconds(r['first_online_s'])} | "
            f"{seconds(r['median_online_s'])} | {seconds(r['all_online_s'])} | {seconds(r['admin_all_online_s'])} | "
            f"{mib(r['peak_rss_kib'])} | {mib(r['hwm_kib'])} | {mib(r['rss_after_kib'])} | {r['attempts']} | "
            f"{r['failures'].get('connection refused', 0)} | {failures_text(r['failures'])} | "
            f"{', '.join(f'{k}: {v}' for k, v in sorted(r['server_refusals'].items())) or '0'} | {r['conflicts']} | "
            f"{r['mismatched']} | {r['store_calls']:.0f} ({1000 * r['store_seconds'] / max(1, r['store_calls']):.0f} ms) |")
    storms = [r for r in rows if r["how"] != "first connect"]
    summary = ["", "| N | storms | all online, median (min-max) | peak RSS, max | RSS after, max | problems |",
               "|---|---|---|---|---|---|"]
    for n in sorted({r["tunnels"] for r in storms}, reverse=True):
        mine = [r for r in storms if r["tunnels"] == n]
        done = [r["all_online_s"] for r in mine if r["all_online_s"] is not None]
        spread = (f"{statistics.median(done):.2f} s ({min(done):.2f}-{max(done):.2f})" if done else "never")
        summary.append(f"| {n} | {len(mine)} | {spread} | {mib(max(r['peak_rss_kib'] for r in mine))} | "
                       f"{mib(max(r['rss_after_kib'] for r in mine))} | "
                       f"{sum(len(r['problems']) for r in mine)} |")
    return lines + summary


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tunnels", default="3000", help="comma-separated tunnel counts")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of (kill -9 storm, SIGTERM storm)")
    ap.add_argument("--deadline", type=float, default=300, help="seconds allowed for each wait")
    ap.add_argument("--settle", type=float, default=3, help="seconds after the storm before RSS after")
    ap.add_argument("--first-delay", type=float, default=0.25, help="clients' first retry delay (s)")
    ap.add_argument("--max-delay", type=float, default=2.0, help="clients' longest retry delay (s)")
    ap.add_argument("--no-poll", action="store_true", help="no status API snapshots during the storm")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the work directory with the server logs")
    ap.add_argument("--db-dir", help="keep the database here (e.g. /dev/shm) instead of beside the logs")
    ap.add_argument("--out", help="also write the table to this file")
    args = ap.parse_args()
    hard = raise_fd_limit()  # the servers we start inherit it
    tmp = Path(tempfile.mkdtemp(prefix="reconnect-storm-"))
    rows, problems = [], []
    try:
        conftest.BINARY = str(server_binary(tmp, not args.no_build))
        for count in [int(c) for c in args.tunnels.split(",")]:
            got, bad = one_count(count, args, tmp)
            rows += got
            problems += bad
    finally:
        if not problems and not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
    where = f"database in {args.db_dir}" if args.db_dir else f"database on the disk of {tempfile.gettempdir()}"
    head = [f"## Reconnect storm ({datetime.date.today()}, {os.cpu_count()} cores, loopback, "
            f"descriptor limit {hard}, {where})", ""]
    notes = ["", f"Clients retry after a random delay between half and all of {args.first_delay} s, doubling up "
             f"to {args.max_delay} s, with a 15 s limit on the upgrade; times count from the restart "
             "(the new process started). Peak RSS is the highest VmRSS of the restarted server sampled every 50 ms, "
             "leaving out the moment of the admin login (its password hash takes 64 MiB by design); VmHWM is the "
             f"kernel's high-water mark, login included. RSS after is VmRSS {args.settle} s after the last tunnel "
             "came back. The first-connect row is a fresh server handing out every port for the first time; its "
             "RSS is taken when the last tunnel got online.", ""]
    text = "\n".join(head + table(rows, args) + notes)
    print(text)
    if problems:
        print("\nPROBLEMS:\n" + "\n".join(problems), file=sys.stderr)
    if problems or args.keep:
        print(f"(kept {tmp} with the server logs)", file=sys.stderr)
    if args.out:
        Path(args.out).write_text(text + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
