#!/usr/bin/python3
"""Benchmarks of our data paths against the tools users would pick instead.

Everything runs on loopback, interleaved round by round so that the machine's
state affects every path alike. Prints a table (min / median / max over the
rounds, and the ratio of medians against the reference path of each group)
and writes it to bench/RESULTS.md.

    bench/run.sh [--rounds N] [--seconds S] [--only idle,tcp,http,calls,fairness,memory,sustained,connect,rtt,shared,ws,instructions,upload] [--out FILE] [--cores N]

Everything runs on two cores unless --cores says otherwise (0: all of them).

The connect group opens a new connection for every request (wrk with
`Connection: close`): through a range port and haproxy the TCP connection is
new end to end; through the path relay only the public one is. Each path
waits for the previous one's connections in TIME_WAIT to be gone (up to a
minute each).
The sustained group relays rounds of 100-byte and 1 MiB answers through a
server with four network threads and reports the RSS after each round
(bench/sustained_load.py).
The calls group counts system calls and context switches per request for
each relaying process (bench/kernel_counts.py, needs perf).
The rtt group measures one stream over a path with a 50 ms round trip (a
delaying relay, bench/delay_relay.py) for several flow-control windows, and
how long a new connection over that path waits for its first answer.
The shared group compares TLS connections through a shared port, routed by
their server name, with the same through a range port (bench/shared_port.py).
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from delay_relay import DelayRelay, echo_server, round_trip_ms
from instructions import instructions_group
from kernel_counts import kernel_counts_group
from shared_port import shared_port_group
from ws_passthrough import ws_passthrough_group
from sustained_load import sustained_group

ROOT = Path(__file__).resolve().parents[1]
SERVER = os.environ.get("TUNNEL_SERVER", str(ROOT / "build" / "tunnel-server"))
CLIENT = os.environ.get("MOLEWAY", str(ROOT / "build" / "moleway"))
PROCS = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_run(count):
    """The first of `count` free ports in a row."""
    for _ in range(100):
        p = free_port()
        held = []
        try:
            for q in range(p + 1, p + count):
                s = socket.socket()
                held.append(s)
                # As a listener would: connections in TIME_WAIT do not count.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", q))
            return p
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError(f"no {count} free ports in a row")


def wait_port(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def spawn(args, **kw):
    p = subprocess.Popen(args, stdout=kw.pop("stdout", subprocess.DEVNULL), stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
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


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid, part="both"):
    """User plus system time of a process, or one of them ("user", "system")."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    user, system = int(fields[11]), int(fields[12])
    ticks = {"both": user + system, "user": user, "system": system}[part]
    return ticks / os.sysconf("SC_CLK_TCK")


def tree_pids(*roots):
    """The given processes and all their descendants alive now: nginx does
    its work in a worker, sshd in a child per connection."""
    parent = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                parent[int(d.name)] = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    wanted, frontier = set(roots), list(roots)
    while frontier:
        p = frontier.pop()
        for child, par in parent.items():
            if par == p and child not in wanted:
                wanted.add(child)
                frontier.append(child)
    return wanted


def tree_cpu_seconds(*roots, part="both"):
    """CPU time of the given processes and all their descendants alive now."""
    total = 0.0
    for pid in tree_pids(*roots):
        try:
            total += cpu_seconds(pid, part)
        except (OSError, IndexError):
            pass  # ended while we looked
    return total


# ---------------------------------------------------------------- fixtures

class Env:
    def __init__(self, tmp):
        self.tmp = Path(tmp)
        self.iperf_port = free_port()
        spawn(["iperf3", "-s", "-p", str(self.iperf_port)])
        self.start_firehose()
        self.start_quiet()
        self.nginx_port = free_port()
        self.start_nginx()
        self.start_server()
        self.start_haproxy()
        self.start_ssh()
        self.start_moleway()

    def start_firehose(self):
        """A local service that sends without pause to whoever connects: what
        a stalled public reader of a tunnel's TCP port faces."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        self.firehose_port = listener.getsockname()[1]

        def serve(conn):
            chunk = b"f" * 65536
            try:
                while True:
                    conn.sendall(chunk)
            except OSError:
                conn.close()

        def accept():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(conn,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()

    def start_quiet(self):
        """A local service that accepts and then neither sends nor reads:
        the far end of an idle forwarded connection."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        self.quiet_port = listener.getsockname()[1]
        self.quiet_conns = []

        def accept():
            while True:
                try:
                    self.quiet_conns.append(listener.accept()[0])
                except OSError:
                    return

        threading.Thread(target=accept, daemon=True).start()

    def start_nginx(self):
        www = self.tmp / "www"
        www.mkdir()
        (www / "small").write_bytes(b"x" * 100)
        # A web page as most apps serve one: text with a charset, which the
        # base protocol cannot carry whole (docs/flow-control.md).
        (www / "page.html").write_bytes(b"x" * 100)
        (www / "large").write_bytes(os.urandom(1 << 20))
        (www / "bulk").write_bytes(os.urandom(64 << 20))
        self.proxy_port = free_port()
        conf = self.tmp / "nginx.conf"
        conf.write_text(f"""
user root; worker_processes 1; daemon off; pid {self.tmp}/nginx.pid; error_log {self.tmp}/nginx.err;
events {{ worker_connections 4096; }}
http {{
  access_log off; sendfile on; keepalive_requests 100000;
  client_body_temp_path {self.tmp}/body; proxy_temp_path {self.tmp}/proxy;
  fastcgi_temp_path {self.tmp}/fcgi; uwsgi_temp_path {self.tmp}/uwsgi; scgi_temp_path {self.tmp}/scgi;
  server {{ listen 127.0.0.1:{self.nginx_port}; root {www}; location = /page.html {{ charset utf-8; }}
           location = /upload {{ client_max_body_size 0; client_body_buffer_size 2m; proxy_method GET;
                                 proxy_pass_request_body off; proxy_set_header Content-Length "";
                                 proxy_pass http://127.0.0.1:{self.nginx_port}/small; }} }}
}}""")
        spawn(["nginx", "-c", str(conf), "-p", str(self.tmp)])
        wait_port(self.nginx_port)
        # The proxy runs as its own nginx, so that its CPU is counted alone.
        proxy = self.tmp / "nginx-proxy"
        proxy.mkdir()
        (proxy / "nginx.conf").write_text(f"""
user root; worker_processes 1; daemon off; pid {proxy}/nginx.pid; error_log {proxy}/nginx.err;
events {{ worker_connections 4096; }}
http {{
  access_log off; keepalive_requests 100000;
  client_body_temp_path {proxy}/body; proxy_temp_path {proxy}/proxy;
  fastcgi_temp_path {proxy}/fcgi; uwsgi_temp_path {proxy}/uwsgi; scgi_temp_path {proxy}/scgi;
  upstream origin {{ server 127.0.0.1:{self.nginx_port}; keepalive 64; }}
  server {{ listen 127.0.0.1:{self.proxy_port}; client_max_body_size 0;
           location / {{ proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection ""; }}
           location = /upload {{ proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
                                 proxy_request_buffering off; }} }}
}}""")
        self.proxy = spawn(["nginx", "-c", str(proxy / "nginx.conf"), "-p", str(proxy)])
        wait_port(self.proxy_port)

    def start_server(self):
        self.server_port = free_port()
        tcp = free_port_run(4)
        http_ports = free_port_run(2)
        env = dict(os.environ, DB_PATH=str(self.tmp / "data" / "tunnel.db"), SERVER_PORT=str(self.server_port),
                   SUBDOMAIN_PORT=str(free_port()), TCP_PORT_START=str(tcp), TCP_PORT_END=str(tcp + 3),
                   HTTP_PORT_START=str(http_ports), HTTP_PORT_END=str(http_ports + 1))
        self.server = spawn([SERVER], env=env, cwd=self.tmp)
        wait_port(self.server_port)
        self.tunnel_tcp_port = tcp
        self.tunnel_firehose_port = tcp + 1
        self.tunnel_quiet_port = tcp + 2
        self.tunnel_web_port = tcp + 3
        self.code = "BENCH001"
        self.key = "bench-key-0000"
        add_tunnels(self.tmp / "data" / "tunnel.db", [(self.code, self.key)])

    def start_haproxy(self):
        self.haproxy_port = free_port()
        self.haproxy_quiet_port = free_port()
        self.haproxy_web_port = free_port()
        conf = self.tmp / "haproxy.cfg"
        conf.write_text(f"""
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
listen iperf
  bind 127.0.0.1:{self.haproxy_port}
  server s1 127.0.0.1:{self.iperf_port}
listen quiet
  bind 127.0.0.1:{self.haproxy_quiet_port}
  server s1 127.0.0.1:{self.quiet_port}
listen web
  bind 127.0.0.1:{self.haproxy_web_port}
  server s1 127.0.0.1:{self.nginx_port}
""")
        self.haproxy = spawn(["haproxy", "-f", str(conf), "-db"])
        wait_port(self.haproxy_port)

    def start_ssh(self):
        """sshd on a private port; `ssh -R` from the same machine plays the
        classic multiplexed reverse tunnel for TCP and HTTP."""
        d = self.tmp / "ssh"
        d.mkdir()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / "host")], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / "user")], check=True)
        shutil.copy(d / "user.pub", d / "authorized_keys")
        os.chmod(d / "authorized_keys", 0o600)
        self.sshd_port = free_port()
        (d / "sshd_config").write_text(f"""
Port {self.sshd_port}
ListenAddress 127.0.0.1
HostKey {d}/host
AuthorizedKeysFile {d}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
UsePAM no
PidFile {d}/sshd.pid
Ciphers aes128-gcm@openssh.com
""")
        os.makedirs("/run/sshd", exist_ok=True)
        self.sshd = spawn(["/usr/sbin/sshd", "-D", "-f", str(d / "sshd_config")])
        wait_port(self.sshd_port)
        self.ssh_tcp_port = free_port()
        self.ssh_http_port = free_port()
        self.ssh = spawn(["ssh", "-N", "-p", str(self.sshd_port), "-i", str(d / "user"), "-o", "StrictHostKeyChecking=no",
               "-o", f"UserKnownHostsFile={d}/known", "-o", "Ciphers=aes128-gcm@openssh.com",
               "-o", "ExitOnForwardFailure=yes",
               "-R", f"127.0.0.1:{self.ssh_tcp_port}:127.0.0.1:{self.iperf_port}",
               "-R", f"127.0.0.1:{self.ssh_http_port}:127.0.0.1:{self.nginx_port}", "root@127.0.0.1"])
        wait_port(self.ssh_tcp_port)
        wait_port(self.ssh_http_port)

    def start_moleway(self):
        self.client_log = open(self.tmp / "moleway.log", "w")
        self.moleway = spawn([CLIENT, "--server", f"ws://127.0.0.1:{self.server_port}", "--key", self.key,
               "--local", f"127.0.0.1:{self.nginx_port}", "--tcp", str(self.iperf_port),
               "--tcp", str(self.firehose_port), "--tcp", str(self.quiet_port), "--tcp", str(self.nginx_port)],
               stderr=self.client_log)
        wait_port(self.tunnel_tcp_port, timeout=20)
        wait_port(self.tunnel_firehose_port, timeout=20)
        wait_port(self.tunnel_quiet_port, timeout=20)
        wait_port(self.tunnel_web_port, timeout=20)
        deadline = time.monotonic() + 20
        url = f"127.0.0.1:{self.server_port}"
        while time.monotonic() < deadline:
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://{url}/{self.code}/small"],
                                 capture_output=True, text=True).stdout
            if out == "200":
                return
            time.sleep(0.2)
        raise RuntimeError("moleway never served the relay: " + (self.tmp / "moleway.log").read_text()[-2000:])


class DelayedTunnel:
    """A server and moleway of their own, both offering `window` bytes per
    stream, whose control channel crosses `delay` seconds each way; the
    tunnel publishes one local service (iperf3's, unless `name`d otherwise)
    on one port."""

    def __init__(self, tmp, iperf_port, window, delay, name="iperf"):
        self.tmp = Path(tmp) / f"delayed-{name}-{window}"
        self.tmp.mkdir()
        self.server_port = server_port = free_port()
        self.port = free_port()
        http_port = free_port()
        env = dict(os.environ, DB_PATH=str(self.tmp / "tunnel.db"), SERVER_PORT=str(server_port),
                   SUBDOMAIN_PORT=str(free_port()), TCP_PORT_START=str(self.port), TCP_PORT_END=str(self.port),
                   HTTP_PORT_START=str(http_port), HTTP_PORT_END=str(http_port),
                   TUNNEL_FLOW_WINDOW=str(window))
        spawn([SERVER], env=env, cwd=self.tmp)
        wait_port(server_port)
        add_tunnels(self.tmp / "tunnel.db", [("DELAY001", "delay-key-0000")])
        self.relay = DelayRelay(server_port, delay)
        spawn([CLIENT, "--server", f"ws://127.0.0.1:{self.relay.port}", "--key", "delay-key-0000",
               "--tcp", str(iperf_port)], env=env, stderr=open(self.tmp / "moleway.log", "w"))
        wait_port(self.port, timeout=20)


def answer_ms(port, pause=0.0):
    """Milliseconds from connecting to a whole 100-byte answer from the
    bench's nginx, on a new connection whose request goes `pause` seconds
    after the connect."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        if pause:
            time.sleep(pause)
        sock.sendall(b"GET /small HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        got = b""
        while chunk := sock.recv(65536):
            got += chunk
    if not got.startswith(b"HTTP/1.1 200") or not got.endswith(b"x" * 100):
        raise RuntimeError(f"no whole answer through port {port}: {got[:200]!r}")
    return (time.monotonic() - started) * 1000


def long_path(env, args):
    """One stream over a 50 ms round trip: the window caps it at window / RTT.
    And new connections over the same path: how many round trips a caller
    waits for its first answer."""
    delay = 0.025
    windows = (2 << 20, 4 << 20, 8 << 20)
    echo = echo_server()
    probe = DelayRelay(echo.getsockname()[1], delay)
    rtt = round_trip_ms(probe.port)
    probe.close()
    echo.close()
    direct = DelayRelay(env.iperf_port, delay)
    ssh_port, ssh_web_port = free_port(), free_port()
    ssh_dir = env.tmp / "ssh"
    ssh_relay = DelayRelay(env.sshd_port, delay)
    spawn(["ssh", "-N", "-p", str(ssh_relay.port), "-i", str(ssh_dir / "user"), "-o", "StrictHostKeyChecking=no",
           "-o", f"UserKnownHostsFile={ssh_dir}/known", "-o", "Ciphers=aes128-gcm@openssh.com",
           "-o", "ExitOnForwardFailure=yes", "-R", f"127.0.0.1:{ssh_port}:127.0.0.1:{env.iperf_port}",
           "-R", f"127.0.0.1:{ssh_web_port}:127.0.0.1:{env.nginx_port}", "root@127.0.0.1"])
    wait_port(ssh_port, timeout=20)
    wait_port(ssh_web_port, timeout=20)
    paths = {"direct through the relay": direct.port, "ssh -R (aes128-gcm)": ssh_port}
    tunnels = [DelayedTunnel(env.tmp, env.iperf_port, w, delay) for w in windows]
    for w, t in zip(windows, tunnels):
        paths[f"ours, {w >> 20} MiB window"] = t.port
    results = {k: [] for k in paths}
    for _ in range(args.rounds):
        for name, port in paths.items():
            results[name].append(iperf(port, 1, args.seconds))
    lines = ["## One TCP stream over a 50 ms round trip (iperf3 through a delaying relay)", "",
             "| path | min | median | max | unit | ratio to direct |", "|---|---|---|---|---|---|"]
    ref = statistics.median(results["direct through the relay"])
    lines += [summarise(k, v, "MB/s", ref) for k, v in results.items()]
    bounds = ", ".join(f"{w >> 20} MiB: {w / (rtt / 1000) / 1e6:.0f} MB/s" for w in windows)
    lines += ["", f"Round trip through the relay: {rtt:.1f} ms. Window / round trip: {bounds}. The relay ends "
              "TCP on both sides, so the direct path shows what the delay line carries, not a 50 ms TCP flow.", ""]

    # Each round: the median of ten connections, one after the other.
    direct_web = DelayRelay(env.nginx_port, delay)
    web_tunnel = DelayedTunnel(env.tmp, env.nginx_port, 4 << 20, delay, name="web")
    # A visitor next to the server, reaching the same published port.
    visitor_port = free_port()
    spawn([CLIENT, "connect", f"DELAY001:{env.nginx_port}", "--server", f"ws://127.0.0.1:{web_tunnel.server_port}",
           "--key", "delay-key-0000", "--listen", str(visitor_port)],
          stderr=open(web_tunnel.tmp / "visitor.log", "w"))
    wait_port(visitor_port, timeout=20)
    late = 0.005
    connects = {"direct through the relay": (direct_web.port, 0), "ssh -R (aes128-gcm)": (ssh_web_port, 0),
                "ours (range port)": (web_tunnel.port, 0), "ours (visitor, moleway connect)": (visitor_port, 0),
                "direct, request 5 ms after the connect": (direct_web.port, late),
                "ours (range port), request 5 ms after the connect": (web_tunnel.port, late),
                "ours (visitor), request 5 ms after the connect": (visitor_port, late)}
    times = {k: [] for k in connects}
    for _ in range(args.rounds):
        for name, (port, pause) in connects.items():
            times[name].append(statistics.median(answer_ms(port, pause) for _ in range(10)))
    lines += ["## New connections over the same 50 ms round trip (one 100-byte answer each)", "",
              "| path | min | median | max | unit | ratio to direct |", "|---|---|---|---|---|---|"]
    ref = statistics.median(times["direct through the relay"])
    lines += [summarise(k, v, "ms to the whole answer", ref) for k, v in times.items()]
    lines += ["", "Each round is the median of ten connections made one after the other (connect, `GET /small` "
              "with `Connection: close`, read to the end). The relay takes each connection at once, so the "
              "direct path waits one round trip for its answer. The visitor runs beside the server, the "
              "published side beyond the relay. The last three rows send the request 5 ms after the connect "
              "(as a TLS client or a busy caller may), counted in their time.", ""]
    for relay in [direct, ssh_relay, direct_web, web_tunnel.relay] + [t.relay for t in tunnels]:
        relay.close()
    return lines


def add_tunnels(db_path, pairs):
    db = sqlite3.connect(db_path, timeout=60)
    now = "2026-01-01T00:00:00Z"
    db.executemany(
        "INSERT INTO tunnel (id, name, code, auth_token, status, description, total_bytes_in, total_bytes_out,"
        " total_connections, created_at, updated_at) VALUES (?, 'bench', ?, ?, 'offline', '', 0, 0, 0, ?, ?)",
        [(f"id-{c}", c, k, now, now) for c, k in pairs],
    )
    db.commit()
    db.close()


# ---------------------------------------------------------------- measurements

def iperf(port, streams, seconds):
    # iperf3 serves one test at a time: after a test over a slow path its
    # server may still be closing the last one for a moment.
    for _ in range(40):
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(streams), "-t", str(seconds), "-J"],
                             capture_output=True, text=True, timeout=seconds + 30)
        data = json.loads(out.stdout)
        if "busy" not in data.get("error", ""):
            break
        time.sleep(0.25)
    if "error" in data:
        raise RuntimeError(f"iperf3 through port {port}: {data['error']}")
    return data["end"]["sum_received"]["bits_per_second"] / 8e6  # MB/s


def wrk(url, seconds, close=False, script=None):
    extra = ["-H", "Connection: close"] if close else []
    if script:
        extra += ["-s", str(script)]
    out = subprocess.run(["wrk", "-t", "2", "-c", "50", "-d", f"{seconds}s", "--latency", *extra, url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    # A path that fails fast would otherwise pass for a fast one: answers
    # other than 2xx or 3xx, or more than one request in a hundred lost to
    # socket errors, end the group instead of giving it a figure.
    total = int(re.search(r"(\d+) requests in", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if failed:
        raise RuntimeError(f"wrk {url}: {failed.group(1)} of {total} answers were not 2xx or 3xx")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors and sum(int(n) for n in errors.groups()) * 100 > total:
        raise RuntimeError(f"wrk {url}: socket errors ({errors.group(0)}) in {total} requests")

    def ms(label):
        m = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v

    return rps, ms("50"), ms("99")


def upload_group(env, args):
    """1 MiB request bodies to the same nginx, which reads each whole (into
    memory) before it answers 100 bytes."""
    script = env.tmp / "upload.lua"
    script.write_text('wrk.method = "POST"\nwrk.body = string.rep("u", 1048576)\n'
                      'wrk.headers["Content-Type"] = "application/octet-stream"\n')
    urls = {"direct nginx": f"http://127.0.0.1:{env.nginx_port}/upload",
            "nginx reverse proxy": f"http://127.0.0.1:{env.proxy_port}/upload",
            "ssh -R": f"http://127.0.0.1:{env.ssh_http_port}/upload",
            "ours (path relay)": f"http://127.0.0.1:{env.server_port}/{env.code}/upload"}
    res = {k: {"rps": [], "p99": []} for k in urls}
    cpu = {}
    for _ in range(args.rounds):
        for name, url in urls.items():
            (rps, _, p99), spent = measure_cpu(env, name, lambda: wrk(url, args.seconds, script=script))
            per = 1e9 / (rps * args.seconds * (1 << 20))
            for group, seconds in spent.items():
                cpu.setdefault(group, []).append(seconds * per)
            if name.startswith("ours"):
                cpu.setdefault("server + moleway", []).append(sum(spent.values()) * per)
            res[name]["rps"].append(rps)
            res[name]["p99"].append(p99)
    lines = ["## HTTP 1 MiB uploads (wrk POST, 50 connections)", "",
             "| path | min | median | max | unit | ratio to nginx proxy |", "|---|---|---|---|---|---|"]
    for metric, unit in (("rps", "req/s"), ("p99", "ms p99")):
        ref = statistics.median(res["nginx reverse proxy"][metric])
        lines += [summarise(f"{k} {metric}", v[metric], unit, ref) for k, v in res.items()]
    lines += [""] + cpu_table("CPU of the relaying processes, 1 MiB uploads", "CPU-s/GB", cpu, "nginx proxy")
    lines += ["The nginx proxy streams each body to the origin as it comes (`proxy_request_buffering off`), "
              "as ours does.", ""]
    return lines


def wait_time_wait_gone(limit=70):
    """Waits (at most `limit` seconds) until fewer than 500 TCP connections
    are in TIME_WAIT; the kernel lets them go after 60 s."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-Htan", "state", "time-wait"], capture_output=True, text=True).stdout
        if out.count("\n") < 500:
            return
        time.sleep(1)


def idle_connections_rss(env, port, pids, count):
    """RSS of each of `pids` (KiB) before and with `count` idle connections through
    `port` to the quiet service, after a first byte each way so that every
    connection has carried data once."""
    # What the quiet service accepted before (the start-up probe through the
    # tunnel) is not this path's: counted, it ended the wait below one
    # connection early, and that connection's caller then waited in vain.
    for q in env.quiet_conns:
        q.close()
    env.quiet_conns.clear()
    before = [rss_kib(p) for p in pids]
    conns = []
    try:
        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"x")
            conns.append(c)
        deadline = time.monotonic() + 30
        while len(env.quiet_conns) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        reached = len(env.quiet_conns)
        for q in list(env.quiet_conns):
            q.recv(1)
            q.sendall(b"y")
        for c in conns:
            c.settimeout(10)
            c.recv(1)
        time.sleep(1)
        after = [rss_kib(p) for p in pids]
    finally:
        for c in conns:
            c.close()
        for q in env.quiet_conns:
            q.close()
        env.quiet_conns.clear()
    time.sleep(1)
    return reached, before, after


def idle_tunnels_rss(env, count):
    """Server RSS with `count` idle tunnel clients connected (asyncio, one socket each)."""
    script = ROOT / "bench" / "idle_clients.py"
    keys = [(f"I{i:07d}", f"idle-key-{i}") for i in range(count)]
    add_tunnels(env.tmp / "data" / "tunnel.db", keys)
    before = rss_kib(env.server.pid)
    p = subprocess.Popen([sys.executable, str(script), str(env.server_port), str(count)], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()  # "ready" once every client got its connected message
    if not line.startswith("ready"):
        # The clients never came up (their exit is in the output above): a
        # figure without them would read as zero growth.
        p.wait(timeout=60)
        raise RuntimeError(f"the idle clients did not start (exit {p.returncode})")
    time.sleep(1)
    after = rss_kib(env.server.pid)
    p.terminate()
    p.wait(timeout=60)
    db = sqlite3.connect(env.tmp / "data" / "tunnel.db", timeout=60)
    db.execute("DELETE FROM tunnel WHERE code LIKE 'I%'")
    db.commit()
    db.close()
    return line.strip(), before, after


class Disturbance:
    """On the tunnel under test: one public TCP reader that reads nothing
    while the local service keeps sending, and one download of the bulk file
    read at about 5 MB/s."""

    def __init__(self, env):
        self.stop = threading.Event()
        self.stalled = socket.create_connection(("127.0.0.1", env.tunnel_firehose_port))
        self.stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.reader = threading.Thread(target=self.slow_download, args=(env,), daemon=True)
        self.reader.start()

    def slow_download(self, env):
        with socket.create_connection(("127.0.0.1", env.server_port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(f"GET /{env.code}/bulk HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
            while not self.stop.is_set():
                if not s.recv(65536):
                    return
                time.sleep(0.0125)  # 64 KiB per 12.5 ms: about 5 MB/s

    def close(self):
        self.stop.set()
        self.reader.join(10)
        self.stalled.close()


# ---------------------------------------------------------------- table

def relay_processes(env, path):
    """The processes that do the relaying on a path, by the name they are
    reported under; the direct path has none."""
    if path.startswith("ours"):
        return {"server": [env.server.pid], "moleway": [env.moleway.pid]}
    if path.startswith("nginx reverse proxy"):
        return {"nginx proxy": [env.proxy.pid]}
    if path.startswith("haproxy"):
        return {"haproxy": [env.haproxy.pid]}
    if path.startswith("ssh"):
        return {"sshd + ssh": [env.sshd.pid, env.ssh.pid]}
    return {}


def measure_cpu(env, path, run, system=None):
    """Runs `run()` and returns its result with the CPU seconds each relaying
    process group of `path` spent meanwhile. With a dict as `system`, the
    part of them spent in the kernel goes there, by group."""
    groups = relay_processes(env, path)
    before = {k: tree_cpu_seconds(*pids) for k, pids in groups.items()}
    before_system = {k: tree_cpu_seconds(*pids, part="system") for k, pids in groups.items()}
    result = run()
    if system is not None:
        system.update({k: tree_cpu_seconds(*pids, part="system") - before_system[k] for k, pids in groups.items()})
    return result, {k: tree_cpu_seconds(*pids) - before[k] for k, pids in groups.items()}


def cpu_table(title, unit, samples, reference):
    """samples: {process group: [CPU per unit of work, one per round]}; ours
    also gets the sum of server and moleway. The ratio to the reference
    group's median travels between runs better than the figures do: how fast
    the host is moves every path's CPU alike, by up to a half in a day here."""
    ref = statistics.median(samples[reference])
    lines = [title, "", f"| relaying processes | min | median | max | unit | ratio to {reference} |",
             "|---|---|---|---|---|---|"]
    for k, v in samples.items():
        lines.append(f"| {k} | {min(v):.2f} | {statistics.median(v):.2f} | {max(v):.2f} | {unit} | "
                     f"{statistics.median(v) / ref:.2f} |")
    return lines + [""]

def summarise(name, values, unit, reference=None):
    med = statistics.median(values)
    ratio = f"{med / reference:.2f}" if reference else "1.00"
    return f"| {name} | {min(values):.1f} | {med:.1f} | {max(values):.1f} | {unit} | {ratio} |"


def pin_to_cores(count):
    """Confines this process, and so every process it starts, to the first
    `count` cores it may use, and says which. The figures depend on how many
    cores the peers, the references and we share: on a larger machine an
    unpinned run measures another setting than the two cores the targets
    were set on. Our programs size their thread pools by the cores they may
    use, as they would in a container limited to them."""
    allowed = sorted(os.sched_getaffinity(0))
    if count <= 0 or count >= len(allowed):
        return f"{len(allowed)} cores"
    chosen = allowed[:count]
    os.sched_setaffinity(0, chosen)
    return f"{count} of {len(allowed)} cores (cores {','.join(map(str, chosen))})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", default="idle,tcp,http,calls,fairness,memory,sustained,connect,rtt,shared,ws,instructions,upload")
    ap.add_argument("--out", default=str(ROOT / "bench" / "RESULTS.md"))
    ap.add_argument("--cores", type=int, default=2,
                    help="run every process of the bench on this many cores (0: on all of them)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    cores = pin_to_cores(args.cores)
    lines = [f"# Benchmark results ({datetime.date.today().isoformat()}, {cores}, loopback, "
             f"{args.rounds} rounds of {args.seconds}s)", ""]
    with tempfile.TemporaryDirectory() as tmp:
        try:
            env = Env(tmp)
            # First: heap that later groups free would hide the growth.
            if "idle" in only:
                count = 1000
                lines += [f"## Memory per idle forwarded TCP connection ({count} connections, each moved a byte each way)",
                          "", "| path | connections reached | RSS before | RSS after | per connection |", "|---|---|---|---|---|"]
                for name, port, procs in (("haproxy one hop", env.haproxy_quiet_port, {"haproxy": env.haproxy.pid}),
                                          ("ours", env.tunnel_quiet_port,
                                           {"server": env.server.pid, "moleway": env.moleway.pid})):
                    reached, before, after = idle_connections_rss(env, port, list(procs.values()), count)
                    rows = list(zip(procs, before, after))
                    if len(rows) > 1:
                        rows.append(("server + moleway", sum(before), sum(after)))
                    for proc, b, a in rows:
                        lines.append(f"| {name}: {proc} | {reached} | {b} KiB | {a} KiB | {(a - b) / count:.1f} KiB |")
                lines.append("")
            if "tcp" in only:
                for streams in (1, 8):
                    paths = {"direct": env.iperf_port, "haproxy one hop": env.haproxy_port,
                             "ssh -R (aes128-gcm)": env.ssh_tcp_port, "ours (range port)": env.tunnel_tcp_port}
                    results = {k: [] for k in paths}
                    cpu = {}
                    for _ in range(args.rounds):
                        for name, port in paths.items():
                            mbps, spent = measure_cpu(env, name, lambda: iperf(port, streams, args.seconds))
                            gb = mbps * args.seconds / 1000
                            for group, seconds in spent.items():
                                cpu.setdefault(group, []).append(seconds / gb)
                            if name.startswith("ours"):
                                cpu.setdefault("server + moleway", []).append(sum(spent.values()) / gb)
                            results[name].append(mbps)
                    lines += [f"## TCP bulk throughput, {streams} stream(s) (iperf3)", "",
                              "| path | min | median | max | unit | ratio to haproxy |", "|---|---|---|---|---|---|"]
                    ref = statistics.median(results["haproxy one hop"])
                    lines += [summarise(k, v, "MB/s", ref) for k, v in results.items()]
                    lines += [""] + cpu_table(f"CPU per GB moved, {streams} stream(s)", "CPU-s/GB", cpu, "haproxy")
            if "http" in only:
                labels = {"small": "100-byte", "page.html": "100-byte HTML (with a charset)", "large": "1 MiB"}
                for size, label in labels.items():
                    per_request = size != "large"
                    urls = {"direct nginx": f"http://127.0.0.1:{env.nginx_port}/{size}",
                            "nginx reverse proxy": f"http://127.0.0.1:{env.proxy_port}/{size}",
                            "ssh -R": f"http://127.0.0.1:{env.ssh_http_port}/{size}",
                            "ours (path relay)": f"http://127.0.0.1:{env.server_port}/{env.code}/{size}"}
                    if size == "small":
                        # The same answers as raw TCP through a range port:
                        # beside ssh -R, the other relay of bytes between two
                        # processes, it shows what the HTTP work of the path
                        # relay adds to the tunnel's own cost.
                        urls["ours (range port)"] = f"http://127.0.0.1:{env.tunnel_web_port}/{size}"
                    res = {k: {"rps": [], "p50": [], "p99": []} for k in urls}
                    cpu, kernel = {}, {}
                    peak = 0
                    for _ in range(args.rounds):
                        for name, url in urls.items():
                            system = {}
                            (rps, p50, p99), spent = measure_cpu(env, name, lambda: wrk(url, args.seconds), system)
                            requests = rps * args.seconds
                            # 100 B answers: µs per request; 1 MiB answers: s per GB
                            per = 1e6 / requests if per_request else 1e9 / (requests * (1 << 20))
                            # The path relay's rows keep their names from run to run.
                            prefix = "range port: " if name == "ours (range port)" else ""
                            for group, seconds in spent.items():
                                cpu.setdefault(prefix + group, []).append(seconds * per)
                                kernel.setdefault(prefix + group, []).append(system[group] * per)
                            if name.startswith("ours"):
                                cpu.setdefault(prefix + "server + moleway", []).append(sum(spent.values()) * per)
                            if name == "ours (path relay)":
                                peak = max(peak, rss_kib(env.server.pid))
                            res[name]["rps"].append(rps)
                            res[name]["p50"].append(p50)
                            res[name]["p99"].append(p99)
                    lines += [f"## HTTP {label} answers (wrk, 50 connections)", "",
                              "| path | min | median | max | unit | ratio to nginx proxy |", "|---|---|---|---|---|---|"]
                    for metric, unit in (("rps", "req/s"), ("p50", "ms p50"), ("p99", "ms p99")):
                        ref = statistics.median(res["nginx reverse proxy"][metric])
                        lines += [summarise(f"{k} {metric}", v[metric], unit, ref) for k, v in res.items()]
                    unit = "CPU µs/request" if per_request else "CPU-s/GB"
                    lines += [""] + cpu_table(f"CPU of the relaying processes, {label} answers", unit, cpu, "nginx proxy")
                    lines += cpu_table(f"Of which in the kernel (system calls, the loopback TCP stack), {label} answers",
                                       unit, kernel, "nginx proxy")
                    lines += [f"Server RSS under this load: {peak / 1024:.1f} MiB", ""]
            if "upload" in only:
                lines += upload_group(env, args)
            if "calls" in only:
                lines += kernel_counts_group(env, args, wrk, tree_pids)
            if "fairness" in only:
                url = f"http://127.0.0.1:{env.server_port}/{env.code}/small"
                res = {k: {"rps": [], "p50": [], "p99": []} for k in ("quiet tunnel", "with stalled reader and slow download")}
                for _ in range(args.rounds):
                    for name in res:
                        disturbance = Disturbance(env) if name.startswith("with") else None
                        try:
                            if disturbance:
                                time.sleep(1)  # let the stalled stream fill what it can
                            rps, p50, p99 = wrk(url, args.seconds)
                        finally:
                            if disturbance:
                                disturbance.close()
                        res[name]["rps"].append(rps)
                        res[name]["p50"].append(p50)
                        res[name]["p99"].append(p99)
                lines += ["## Fairness: 100-byte answers through one tunnel while other streams of it cannot move", "",
                          "| tunnel | min | median | max | unit | ratio to quiet |", "|---|---|---|---|---|---|"]
                for metric, unit in (("rps", "req/s"), ("p50", "ms p50"), ("p99", "ms p99")):
                    ref = statistics.median(res["quiet tunnel"][metric])
                    lines += [summarise(f"{k} {metric}", v[metric], unit, ref) for k, v in res.items()]
                lines += ["", f"Server RSS after the fairness runs: {rss_kib(env.server.pid) / 1024:.1f} MiB", ""]
            if "memory" in only:
                lines += ["## Server memory with idle tunnels", "", "| idle tunnels | RSS before | RSS after | per tunnel |",
                          "|---|---|---|---|"]
                for count in (1, 1000, 10000):
                    try:
                        status, before, after = idle_tunnels_rss(env, count)
                    except Exception as e:  # keep the figures already measured
                        lines.append(f"| {count} | failed: {e} | | |")
                        continue
                    per = (after - before) * 1024 / count
                    lines.append(f"| {count} ({status}) | {before} KiB | {after} KiB | {per:.0f} B |")
                lines.append("")
            if "sustained" in only:
                lines += sustained_group(env, args, wrk, rss_kib, spawn=spawn, wait_port=wait_port,
                                         free_port=free_port, add_tunnels=add_tunnels, server=SERVER, client=CLIENT)
            # After the others: it leaves tens of thousands of connections in
            # TIME_WAIT behind.
            if "connect" in only:
                urls = {"haproxy one hop": f"http://127.0.0.1:{env.haproxy_web_port}/small",
                        "ours (range port)": f"http://127.0.0.1:{env.tunnel_web_port}/small",
                        "ours (path relay)": f"http://127.0.0.1:{env.server_port}/{env.code}/small"}
                res = {k: {"rps": [], "p99": []} for k in urls}
                cpu = {}
                for round_no in range(args.rounds):
                    # The order turns each round: side by side, the same build
                    # run first in every round came out up to a tenth faster
                    # than run second.
                    names = list(urls)
                    names = names[round_no % len(names):] + names[:round_no % len(names)]
                    for name in names:
                        url = urls[name]
                        # Thousands of connections in TIME_WAIT slow down the
                        # search for a free port on every connect: each path
                        # starts with none left by the one before.
                        wait_time_wait_gone()
                        (rps, _, p99), spent = measure_cpu(env, name, lambda: wrk(url, args.seconds, close=True))
                        per = 1e6 / (rps * args.seconds)
                        for group, seconds in spent.items():
                            cpu.setdefault(f"{name}: {group}", []).append(seconds * per)
                        if name.startswith("ours"):
                            cpu.setdefault(f"{name}: server + moleway", []).append(sum(spent.values()) * per)
                        res[name]["rps"].append(rps)
                        res[name]["p99"].append(p99)
                lines += ["## New connections: 100-byte answers, one connection per request (wrk, 50 connections, "
                          "`Connection: close`)", "",
                          "| path | min | median | max | unit | ratio to haproxy |", "|---|---|---|---|---|---|"]
                for metric, unit in (("rps", "conn/s"), ("p99", "ms p99")):
                    ref = statistics.median(res["haproxy one hop"][metric])
                    lines += [summarise(f"{k} {metric}", v[metric], unit, ref) for k, v in res.items()]
                lines += [""] + cpu_table("CPU of the relaying processes per connection", "CPU µs/connection", cpu,
                                          "haproxy one hop: haproxy")
            if "rtt" in only:
                lines += long_path(env, args)
            if "instructions" in only:
                lines += instructions_group(env, args, spawn=spawn, wait_port=wait_port, free_port=free_port,
                                            add_tunnels=add_tunnels, server=SERVER, client=CLIENT)
            if "shared" in only:
                lines += shared_port_group(env, args, summarise, spawn=spawn, wait_port=wait_port,
                                           free_port=free_port, add_tunnels=add_tunnels, server=SERVER,
                                           client=CLIENT)
            if "ws" in only:
                lines += ws_passthrough_group(env, args, summarise, tree_cpu_seconds, spawn=spawn, wait_port=wait_port,
                                              free_port=free_port, free_port_run=free_port_run,
                                              add_tunnels=add_tunnels, server=SERVER, client=CLIENT)
        finally:
            stop_all()
    text = "\n".join(lines)
    print(text)
    Path(args.out).write_text(text + "\n")


if __name__ == "__main__":
    main()
