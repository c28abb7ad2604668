"""Public WebSocket sessions: 1 MiB messages one way at a time, from the
visitor to the app ("up") and from the app to the visitor ("down"), through
a tunnel's HTTP port against an nginx reverse proxy set up for WebSocket as
its users set it up. Both paths reach the same local app, a separate
process (run this file with a port to start it), and the load comes from one
client for both, so the difference is the relaying processes."""
import asyncio
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

MESSAGE = 1 << 20


async def app(port):
    import websockets

    payload = os.urandom(MESSAGE)

    async def handler(ws, path=None):
        # "up N": take N messages, answer with their total; "down N": send N.
        mode, count = (await ws.recv()).split()
        if mode == "up":
            total = 0
            for _ in range(int(count)):
                total += len(await ws.recv())
            await ws.send(str(total))
        else:
            for _ in range(int(count)):
                await ws.send(payload)
            await ws.recv()

    async with websockets.serve(handler, "127.0.0.1", port, max_size=None, compression=None, ping_interval=None):
        await asyncio.Future()


class WsPaths:
    def __init__(self, env, spawn, wait_port, free_port, free_port_run, add_tunnels, server, client):
        self.tmp = Path(env.tmp) / "ws-passthrough"
        self.tmp.mkdir()
        app_port = free_port()
        spawn([sys.executable, __file__, str(app_port)])
        wait_port(app_port)
        self.proxy_port = free_port()
        conf = self.tmp / "nginx.conf"
        conf.write_text(f"""
user root; worker_processes 1; daemon off; pid {self.tmp}/nginx.pid; error_log {self.tmp}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {self.tmp}/body; proxy_temp_path {self.tmp}/proxy;
  fastcgi_temp_path {self.tmp}/fcgi; uwsgi_temp_path {self.tmp}/uwsgi; scgi_temp_path {self.tmp}/scgi;
  server {{ listen 127.0.0.1:{self.proxy_port};
           location / {{ proxy_pass http://127.0.0.1:{app_port}; proxy_http_version 1.1;
                         proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "upgrade";
                         proxy_read_timeout 1h; }} }}
}}""")
        self.proxy = spawn(["nginx", "-c", str(conf), "-p", str(self.tmp)])
        wait_port(self.proxy_port)
        server_port, http_ports, tcp = free_port(), free_port_run(2), free_port_run(1)
        environ = dict(os.environ, DB_PATH=str(self.tmp / "tunnel.db"), SERVER_PORT=str(server_port),
                       SUBDOMAIN_PORT=str(free_port()), TCP_PORT_START=str(tcp), TCP_PORT_END=str(tcp),
                       HTTP_PORT_START=str(http_ports), HTTP_PORT_END=str(http_ports + 1))
        self.server = spawn([server], env=environ, cwd=self.tmp)
        wait_port(server_port)
        add_tunnels(self.tmp / "tunnel.db", [("WSBENCH1", "ws-bench-key-0000")])
        log = self.tmp / "moleway.log"
        self.moleway = spawn([client, "--server", f"ws://127.0.0.1:{server_port}", "--key", "ws-bench-key-0000",
                              "--local", f"127.0.0.1:{app_port}", "--http-port"], stderr=open(log, "w"))
        self.tunnel_port = None
        for _ in range(200):
            found = re.search(r"HTTP port: http://\S+:(\d+) ->", log.read_text())
            if found:
                self.tunnel_port = int(found.group(1))
                break
            time.sleep(0.1)
        if self.tunnel_port is None:
            raise RuntimeError("moleway got no HTTP port: " + log.read_text())
        wait_port(self.tunnel_port)
        self.paths = {"nginx reverse proxy": self.proxy_port, "ours (HTTP port)": self.tunnel_port}

    def processes(self, path):
        if path.startswith("ours"):
            return {"server": self.server.pid, "moleway": self.moleway.pid}
        return {"nginx proxy": self.proxy.pid}


async def one_way(port, mode, count):
    """MB/s of `count` messages `mode` ("up" or "down") on one session."""
    import websockets

    payload = os.urandom(MESSAGE)
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None, compression=None,
                                  ping_interval=None) as ws:
        start = time.monotonic()
        await ws.send(f"{mode} {count}")
        if mode == "up":
            for _ in range(count):
                await ws.send(payload)
            if int(await ws.recv()) != MESSAGE * count:
                raise RuntimeError("the app did not get every message")
        else:
            for _ in range(count):
                if len(await ws.recv()) != MESSAGE:
                    raise RuntimeError("a message came back short")
            await ws.send("done")
        return MESSAGE * count / (time.monotonic() - start) / 1e6


def ws_passthrough_group(env, args, summarise, cpu_seconds, **kw):
    """`cpu_seconds(pid)` counts a process and its children (nginx works in one)."""
    paths = WsPaths(env, **kw)
    count = 400
    lines = [f"## WebSocket pass-through: {count} messages of 1 MiB one way, one session", ""]
    rates = {(p, m): [] for p in paths.paths for m in ("up", "down")}
    cpu = {m: {} for m in ("up", "down")}
    for _ in range(args.rounds):
        for path, port in paths.paths.items():
            for mode in ("up", "down"):
                procs = paths.processes(path)
                before = {k: cpu_seconds(pid) for k, pid in procs.items()}
                rates[(path, mode)].append(asyncio.run(one_way(port, mode, count)))
                for k, pid in procs.items():
                    cpu[mode].setdefault(k, []).append((cpu_seconds(pid) - before[k]) * 1e6 / count)
    for mode, what in (("up", "visitor to app"), ("down", "app to visitor")):
        ref = statistics.median(rates[("nginx reverse proxy", mode)])
        lines += [f"### {what}", "", "| path | min | median | max | unit | ratio to nginx reverse proxy |",
                  "|---|---|---|---|---|---|"]
        lines += [summarise(path, rates[(path, mode)], "MB/s", ref) for path in paths.paths]
        samples = dict(cpu[mode])
        samples["server + moleway"] = [s + m for s, m in zip(samples["server"], samples["moleway"])]
        ref_cpu = statistics.median(samples["nginx proxy"])
        lines += ["", "CPU of the relaying processes per message", "",
                  "| relaying processes | min | median | max | unit | ratio to nginx proxy |", "|---|---|---|---|---|---|"]
        for k, v in samples.items():
            lines.append(f"| {k} | {min(v):.0f} | {statistics.median(v):.0f} | {max(v):.0f} | CPU µs per MiB | "
                         f"{statistics.median(v) / ref_cpu:.2f} |")
        lines.append("")
    lines += ["The app is a Python WebSocket server of its own, which caps both paths alike "
              "(chiefly the visitor-to-app direction); the CPU figures tell the relays apart.", ""]
    return lines


if __name__ == "__main__":
    asyncio.run(app(int(sys.argv[1])))
