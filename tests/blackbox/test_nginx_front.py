"""The shipped nginx example (deploy/nginx/) in front of the real server:
TLS for every host name under the base, a plain answer, a streamed answer
and a WebSocket session through https://app.BASE, with a real nginx."""
import asyncio
import http.client
import re
import shutil
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest
import websockets

from conftest import add_tunnel, free_port
from tunnel_client import b64

BASE = "tun.test"
CODE = "NG12FR34"
TOKEN = "nginx-front-token"
DEPLOY = Path(__file__).resolve().parents[2] / "deploy" / "nginx"


def wildcard_certificate(folder):
    key, cert = folder / "privkey.pem", folder / "fullchain.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={BASE}", "-addext", f"subjectAltName=DNS:{BASE},DNS:*.{BASE}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def site_config(https_port, plain_port, main_port, sub_port, cert, key, snippet):
    """The shipped site with this test's names, ports and files put in."""
    text = (DEPLOY / "tunnel-server.conf").read_text()
    text = text.replace("tunnel.example.com", BASE)
    text = text.replace("127.0.0.1:6639", f"127.0.0.1:{main_port}")
    text = text.replace("127.0.0.1:6640", f"127.0.0.1:{sub_port}")
    text = re.sub(r"^\s*listen \[::\]:\d+( ssl)?;\n", "", text, flags=re.M)
    text = text.replace("listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;")
    text = text.replace("listen 80;", f"listen 127.0.0.1:{plain_port};")
    text = re.sub(r"/etc/letsencrypt/live/[^/]+/fullchain\.pem", str(cert), text)
    text = re.sub(r"/etc/letsencrypt/live/[^/]+/privkey\.pem", str(key), text)
    return text.replace("/etc/nginx/snippets/tunnel-proxy.conf", str(snippet))


@pytest.fixture
def nginx(tmp_path):
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(binary).exists():
        pytest.skip("nginx is not installed (scripts/install-deps.sh --test installs nginx-light)")
    started = []

    def start(main_port, sub_port):
        https_port, plain_port = free_port(), free_port()
        cert, key = wildcard_certificate(tmp_path)
        snippet = tmp_path / "tunnel-proxy.conf"
        snippet.write_text((DEPLOY / "tunnel-proxy.conf").read_text())
        (tmp_path / "site.conf").write_text(site_config(https_port, plain_port, main_port, sub_port, cert, key,
                                                         snippet))
        (tmp_path / "nginx.conf").write_text(
            "worker_processes 1;\nerror_log stderr warn;\npid nginx.pid;\nevents { worker_connections 256; }\n"
            "http {\n  access_log off;\n"
            f"  include {tmp_path / 'site.conf'};\n"
            "}\n")
        proc = subprocess.Popen([binary, "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"),
                                 "-g", "daemon off;"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        started.append(proc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket_to(https_port):
                    return https_port
            except OSError:
                assert proc.poll() is None, proc.stdout.read().decode()
                time.sleep(0.1)
        raise AssertionError("nginx did not listen")

    yield start
    for proc in started:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def socket_to(port):
    import socket
    return socket.create_connection(("127.0.0.1", port), timeout=1)


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def https_get(port, host, path):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=10)
    conn.request("GET", path, headers={"Host": host})
    res = conn.getresponse()
    body = res.read()
    conn.close()
    return res, body


def serve(client, msg):
    """The tunnel's app: /stream answers in three pieces, anything else at once."""
    if msg["url"].startswith("/stream"):
        client.send_soon({"type": "response_start", "id": msg["id"], "status_code": 200,
                          "headers": {"Content-Type": "text/plain"}})
        for piece in (b"one,", b"two,", b"three"):
            client.send_soon({"type": "response_chunk", "id": msg["id"], "chunk_b64": b64(piece)})
        client.send_soon({"type": "response_end", "id": msg["id"]})
    else:
        client.send_soon({"type": "response", "id": msg["id"], "status_code": 200,
                          "headers": {"Content-Type": "text/plain"}, "body": b64(f"got {msg['url']}".encode())})


def test_subdomain_through_the_shipped_nginx_site(start_server, clients, nginx):
    srv = start_server(SUBDOMAIN_BASE=BASE)
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    c = clients(srv, TOKEN, on_request=serve).connect()
    c.wait_type("connected")
    c.send({"type": "subdomain_register", "subdomain": "app", "local_port": 3000})
    assert c.wait_type("subdomain_registered")["subdomain_url"] == f"https://app.{BASE}"
    port = nginx(srv.port, int(srv.env["SUBDOMAIN_PORT"]))

    res, body = https_get(port, f"app.{BASE}", "/hello?x=1")
    assert res.status == 200 and body == b"got /hello?x=1"
    res, body = https_get(port, f"app.{BASE}", "/stream")
    assert res.status == 200 and body == b"one,two,three"
    res, body = https_get(port, f"nothing.{BASE}", "/")
    assert res.status == 404 and b"Subdomain not found" in body

    async def visit():
        async with websockets.connect(f"wss://app.{BASE}:{port}/echo", host="127.0.0.1", port=port,
                                      ssl=tls_context(), open_timeout=10) as ws:
            await ws.send("hello")
            text = await asyncio.wait_for(ws.recv(), 10)
            await ws.send(b"\x00\x01binary")
            binary = await asyncio.wait_for(ws.recv(), 10)
            return text, binary

    visitor = {}
    thread = threading.Thread(target=lambda: visitor.update(result=asyncio.run(visit())), daemon=True)
    thread.start()
    # The tunnel's side: open the session, then send every message back.
    up = c.wait_type("ws_upgrade")
    assert up["url"] == "/echo" and up["routing_mode"] == "subdomain"
    c.send({"type": "tcp_opened", "stream_id": up["stream_id"]})
    for i in range(2):
        msg = c.wait_nth("ws_data", i)
        c.send({"type": "ws_data", "stream_id": up["stream_id"], "msg_type": msg["msg_type"], "data": msg["data"]})
    thread.join(15)
    assert visitor.get("result") == ("hello", b"\x00\x01binary")
    c.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == up["stream_id"])
