"""Memory under sustained load. A server with four network threads, as it
runs on a machine of sixteen cores or more, and its own moleway relay rounds
of 100-byte and 1 MiB answers from the bench's nginx; the RSS after every
round shows whether the processes level off or keep growing. The same build
runs a second time with tcmalloc's own limit for its per-thread caches
(32 MiB), which the programs otherwise lower, and the nginx proxy carries the
same rounds for reference."""
import os
import time
import urllib.request
from pathlib import Path

ROUNDS = 10
THREADS = 4
TCMALLOC_DEFAULT_CACHE = 32 << 20


class SustainedTunnel:
    """A server and moleway of their own, serving the bench's nginx."""

    def __init__(self, env, code, extra_env, spawn, wait_port, free_port, add_tunnels, server, client):
        tmp = Path(env.tmp) / f"sustained-{code}"
        tmp.mkdir()
        server_port, tcp_port, http_port = free_port(), free_port(), free_port()
        environ = dict(os.environ, DB_PATH=str(tmp / "tunnel.db"), SERVER_PORT=str(server_port),
                       SUBDOMAIN_PORT=str(free_port()), TCP_PORT_START=str(tcp_port), TCP_PORT_END=str(tcp_port),
                       HTTP_PORT_START=str(http_port), HTTP_PORT_END=str(http_port),
                       TUNNEL_IO_THREADS=str(THREADS), **extra_env)
        self.server = spawn([server], env=environ, cwd=tmp)
        wait_port(server_port)
        key = f"sustained-key-{code}"
        add_tunnels(tmp / "tunnel.db", [(code, key)])
        self.moleway = spawn([client, "--server", f"ws://127.0.0.1:{server_port}", "--key", key,
                              "--local", f"127.0.0.1:{env.nginx_port}"], env=environ,
                             stderr=open(tmp / "moleway.log", "w"))
        self.base = f"http://127.0.0.1:{server_port}/{code}"
        self.processes = {"server": self.server.pid, "moleway": self.moleway.pid}
        self.wait_served(tmp)

    def wait_served(self, tmp, limit=20):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"{self.base}/small", timeout=2) as reply:
                    if reply.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("moleway never served the relay: " + (tmp / "moleway.log").read_text()[-2000:])


def run_rounds(base, processes, seconds, wrk, rss_kib):
    """RSS (KiB) of each process after each round, and the requests carried."""
    rss = {name: [] for name in processes}
    requests = 0
    for _ in range(ROUNDS):
        for size in ("small", "large"):
            rps, _, _ = wrk(f"{base}/{size}", seconds)
            requests += int(rps * seconds)
        for name, pid in processes.items():
            rss[name].append(rss_kib(pid))
    return rss, requests


def sustained_group(env, args, wrk, rss_kib, **start):
    paths = {"nginx reverse proxy": (f"http://127.0.0.1:{env.proxy_port}", {"nginx proxy": env.proxy.pid})}
    for label, code, extra in (("ours", "SUSTAIN1", {}),
                               ("ours, tcmalloc's default cache limit", "SUSTAIN2",
                                {"TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES": str(TCMALLOC_DEFAULT_CACHE)})):
        tunnel = SustainedTunnel(env, code, extra, **start)
        paths[label] = (tunnel.base, tunnel.processes)
    half = ROUNDS // 2
    lines = [f"## Memory under sustained load ({ROUNDS} rounds of 100-byte then 1 MiB answers, {args.seconds}s each, "
             f"wrk 50 connections; the servers run {THREADS} network threads)", "",
             "| path: process | requests | RSS after round 1 | after round "
             f"{half} | after round {ROUNDS} | growth per round, last {ROUNDS - half} rounds |",
             "|---|---|---|---|---|---|"]
    for label, (base, processes) in paths.items():
        rss, requests = run_rounds(base, processes, args.seconds, wrk, rss_kib)
        for name, values in rss.items():
            growth = (values[-1] - values[half - 1]) / (ROUNDS - half)
            lines.append(f"| {label}: {name} | {requests:,} | {values[0] / 1024:.1f} MiB | "
                         f"{values[half - 1] / 1024:.1f} MiB | {values[-1] / 1024:.1f} MiB | {growth:.0f} KiB |")
    lines.append("")
    return lines
