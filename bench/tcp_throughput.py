#!/usr/bin/python3
"""Bulk TCP throughput through a range port, against plain relays.

iperf3 runs from a public-side client to a local iperf3 server through:
  direct          no relay at all
  haproxy         one plain userspace relay hop (when haproxy is installed)
  asyncio relay   a plain relay in Python, the language of the test client
  ours            the server's range port and the Python test tunnel client
                  (tests/blackbox/tunnel_client.py) piping to the local server

The last path has two relays in series (server and client) and the client is
Python, so read it against the asyncio relay: that is the most a Python
client could pass on its own. Prints min / median / max over the rounds.

    [TUNNEL_SERVER=path/to/release/tunnel-server] bench/tcp_throughput.py [--rounds 3] [--seconds 5]
"""
import argparse
import json
import os
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SERVER = os.environ.get("TUNNEL_SERVER", str(ROOT / "build" / "tunnel-server"))
PROCS = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def spawn(args, **kw):
    p = subprocess.Popen(args, stdout=kw.pop("stdout", subprocess.DEVNULL), stderr=subprocess.DEVNULL, **kw)
    PROCS.append(p)
    return p


def stop_all():
    for p in reversed(PROCS):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in PROCS:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


# The test client is Python without the websockets C speedups: masking every
# frame in Python would be the bottleneck of the tunnel -> public direction.
# An all-zero mask key (legal; the server still unmasks) makes the masking an
# identity the client can skip.
CLIENT = textwrap.dedent("""
    import sys, time, types
    import websockets.frames
    websockets.frames.secrets = types.SimpleNamespace(token_bytes=bytes)
    websockets.frames.apply_mask = lambda data, mask: data
    sys.path.insert(0, sys.argv[1])
    from tunnel_client import TunnelClient
    server_port, key, local = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    c = TunnelClient(f"ws://127.0.0.1:{server_port}", key, tcp_targets={local: local}).connect()
    c.wait_type("connected")
    c.send({"type": "tcp_register", "services": [{"local_port": local, "name": "iperf"}]})
    print(c.wait_type("tcp_registered")["services"][0]["public_port"], flush=True)
    while True:
        time.sleep(3600)
""")

RELAY = textwrap.dedent("""
    import asyncio, sys
    listen, target = int(sys.argv[1]), int(sys.argv[2])
    async def pipe(r, w):
        try:
            while data := await r.read(262144):
                w.write(data)
                await w.drain()
        except ConnectionError:
            pass
        w.close()
    async def handle(r, w):
        tr, tw = await asyncio.open_connection("127.0.0.1", target)
        await asyncio.gather(pipe(r, tw), pipe(tr, w))
    async def main():
        srv = await asyncio.start_server(handle, "127.0.0.1", listen)
        await srv.serve_forever()
    asyncio.run(main())
""")


def start_paths(tmp):
    paths = {}
    iperf_port = free_port()
    spawn(["iperf3", "-s", "-p", str(iperf_port)])
    wait_port(iperf_port)
    paths["direct"] = iperf_port

    if subprocess.run(["which", "haproxy"], capture_output=True).returncode == 0:
        port = free_port()
        conf = Path(tmp) / "haproxy.cfg"
        conf.write_text(f"global\n  maxconn 1000\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                        f"  timeout client 60s\n  timeout server 60s\nlisten iperf\n"
                        f"  bind 127.0.0.1:{port}\n  server s1 127.0.0.1:{iperf_port}\n")
        spawn(["haproxy", "-f", str(conf), "-db"])
        wait_port(port)
        paths["haproxy"] = port

    port = free_port()
    spawn([sys.executable, "-c", RELAY, str(port), str(iperf_port)])
    wait_port(port)
    paths["asyncio relay"] = port

    server_port, tcp_port = free_port(), free_port()
    db = Path(tmp) / "data" / "tunnel.db"
    env = dict(os.environ, DB_PATH=str(db), SERVER_PORT=str(server_port), SUBDOMAIN_PORT=str(free_port()),
               TCP_PORT_START=str(tcp_port), TCP_PORT_END=str(tcp_port),
               HTTP_PORT_START=str(free_port()), HTTP_PORT_END=str(free_port()))
    server = spawn([SERVER], env=env, cwd=tmp)
    wait_port(server_port)
    con = sqlite3.connect(db)
    con.execute("INSERT INTO tunnel (id, name, code, auth_token, status, description, total_bytes_in,"
                " total_bytes_out, total_connections, created_at, updated_at) VALUES"
                " ('id-bench', 'bench', 'BENCHTCP', 'bench-tcp-key', 'offline', '', 0, 0, 0,"
                " '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')")
    con.commit()
    con.close()
    client = spawn([sys.executable, "-c", CLIENT, str(ROOT / "tests" / "blackbox"), str(server_port),
                    "bench-tcp-key", str(iperf_port)], stdout=subprocess.PIPE, text=True)
    public = int(client.stdout.readline())
    wait_port(public)
    paths["ours"] = public
    return paths, server


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def iperf(port, streams, seconds, reverse, retry=True):
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(streams), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 30)
    result = json.loads(out.stdout)
    if "error" in result:
        if retry:  # the iperf3 server takes one test at a time and may still be finishing the last
            time.sleep(1)
            return iperf(port, streams, seconds, reverse, retry=False)
        print(f"  iperf3 through port {port}: {result['error']}")
        return 0.0
    return result["end"]["sum_received"]["bits_per_second"] / 8e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        try:
            paths, server = start_paths(tmp)
            print(f"{os.cpu_count()} cores, loopback, {args.rounds} rounds of {args.seconds}s, MB/s min / median / max")
            for streams in (1, 8):
                for reverse in (False, True):
                    results = {k: [] for k in paths}
                    cpu = []
                    for _ in range(args.rounds):
                        for name, port in paths.items():
                            c0 = cpu_seconds(server.pid)
                            mbps = iperf(port, streams, args.seconds, reverse)
                            results[name].append(mbps)
                            if name == "ours":
                                cpu.append((cpu_seconds(server.pid) - c0) / (mbps * args.seconds / 1000))
                    direction = "tunnel -> public" if reverse else "public -> tunnel"
                    print(f"\n{streams} stream(s), {direction}")
                    for name, values in results.items():
                        print(f"  {name:14s} {min(values):8.1f} {statistics.median(values):8.1f} {max(values):8.1f}")
                    print(f"  server CPU: {statistics.median(cpu):.2f} s per GB moved")
        finally:
            stop_all()


if __name__ == "__main__":
    main()
