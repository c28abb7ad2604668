"""The shared-port path: TLS connections that name a subdomain, routed by
their ClientHello, against the same connections through a range port of the
same server. Both go through one moleway each to one nginx serving TLS on
[::1] (the shared listener holds the port number on IPv4), and the load
comes from one client program for both, so the difference is the peek."""
import asyncio
import os
import ssl
import statistics
import time
from pathlib import Path

NAME = "shared"
BASE = "bench.test"


class SharedPortPaths:
    def __init__(self, env, spawn, wait_port, free_port, add_tunnels, server, client):
        self.tmp = Path(env.tmp) / "shared-port"
        self.tmp.mkdir()
        self.tls_port = free_port()
        self.start_tls_nginx(spawn)
        server_port = free_port()
        range_port = free_port()
        http_port = free_port()
        environ = dict(os.environ, DB_PATH=str(self.tmp / "tunnel.db"), SERVER_PORT=str(server_port),
                       SUBDOMAIN_PORT=str(free_port()), SUBDOMAIN_BASE=BASE, TCP_PORT_START=str(range_port),
                       TCP_PORT_END=str(range_port), HTTP_PORT_START=str(http_port),
                       HTTP_PORT_END=str(http_port))
        self.server = spawn([server], env=environ, cwd=self.tmp)
        wait_port(server_port)
        add_tunnels(self.tmp / "tunnel.db", [("SHARED01", "shared-key-0000"), ("RANGED01", "ranged-key-0000")])
        url = f"ws://127.0.0.1:{server_port}"
        local = ["--local", "[::1]:9"]  # the TCP services' host; no web app is asked for
        spawn([client, "--server", url, "--key", "shared-key-0000", *local, "--subdomain", NAME,
               "--tcp", str(self.tls_port)], stderr=open(self.tmp / "shared-moleway.log", "w"))
        spawn([client, "--server", url, "--key", "ranged-key-0000", *local, "--tcp", str(self.tls_port)],
              stderr=open(self.tmp / "ranged-moleway.log", "w"))
        wait_port(self.tls_port, timeout=20)
        wait_port(range_port, timeout=20)
        self.paths = {"ours (range port)": range_port, "ours (shared port, by server name)": self.tls_port}

    def start_tls_nginx(self, spawn):
        www = self.tmp / "www"
        www.mkdir()
        (www / "small").write_bytes(b"x" * 100)
        (www / "bulk").write_bytes(os.urandom(64 << 20))
        key, cert = self.tmp / "key.pem", self.tmp / "cert.pem"
        os.system(f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {key} "
                  f"-out {cert} -days 1 -subj /CN={NAME}.{BASE} >/dev/null 2>&1")
        conf = self.tmp / "nginx.conf"
        conf.write_text(f"""
user root; worker_processes 1; daemon off; pid {self.tmp}/nginx.pid; error_log {self.tmp}/nginx.err;
events {{ worker_connections 4096; }}
http {{
  access_log off; sendfile on; keepalive_requests 100000;
  client_body_temp_path {self.tmp}/body; proxy_temp_path {self.tmp}/proxy;
  fastcgi_temp_path {self.tmp}/fcgi; uwsgi_temp_path {self.tmp}/uwsgi; scgi_temp_path {self.tmp}/scgi;
  server {{ listen [::1]:{self.tls_port} ssl; ssl_certificate {cert}; ssl_certificate_key {key};
           ssl_session_cache off; ssl_session_tickets off; root {www}; }}
}}""")
        spawn(["nginx", "-c", str(conf), "-p", str(self.tmp)])


def _context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def _one_connection(port, ctx, request):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx,
                                                   server_hostname=f"{NAME}.{BASE}")
    writer.write(request)
    await reader.read()  # "Connection: close": the answer ends with the connection
    writer.close()


async def _connection_rate(port, seconds, concurrency):
    ctx = _context()
    request = f"GET /small HTTP/1.1\r\nHost: {NAME}.{BASE}\r\nConnection: close\r\n\r\n".encode()
    done = 0
    stop = time.monotonic() + seconds

    async def worker():
        nonlocal done
        while time.monotonic() < stop:
            await _one_connection(port, ctx, request)
            done += 1

    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return done / seconds


async def _download(port):
    ctx = _context()
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname=f"{NAME}.{BASE}",
                                                   limit=1 << 20)
    start = time.monotonic()
    writer.write(f"GET /bulk HTTP/1.1\r\nHost: {NAME}.{BASE}\r\nConnection: close\r\n\r\n".encode())
    got = 0
    while chunk := await reader.read(1 << 20):
        got += len(chunk)
    writer.close()
    return got / (time.monotonic() - start) / 1e6


def connection_rate(port, seconds, concurrency=16):
    """New TLS connections per second, each one small request."""
    return asyncio.run(_connection_rate(port, seconds, concurrency))


def download(port):
    """MB/s of one TLS download of 64 MiB."""
    return asyncio.run(_download(port))


def shared_port_group(env, args, summarise, **fixtures):
    paths = SharedPortPaths(env, **fixtures).paths
    rates = {k: [] for k in paths}
    speeds = {k: [] for k in paths}
    for _ in range(args.rounds):
        for name, port in paths.items():
            rates[name].append(connection_rate(port, args.seconds))
            speeds[name].append(download(port))
    ref_rate = statistics.median(rates["ours (range port)"])
    ref_speed = statistics.median(speeds["ours (range port)"])
    lines = ["## TLS through a shared port (routed by server name) against a range port", "",
             "| path | min | median | max | unit | ratio to range port |", "|---|---|---|---|---|---|"]
    lines += [summarise(f"{k} connections", v, "conn/s", ref_rate) for k, v in rates.items()]
    lines += [summarise(f"{k} one download", v, "MB/s", ref_speed) for k, v in speeds.items()]
    lines += ["", "Each connection: TLS handshake with the server name, one 100-byte GET, close (16 at a time, "
              "one Python client for both paths; nginx serves TLS behind each moleway).", ""]
    return lines
