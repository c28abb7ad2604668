"""The tunnel client `moleway` against the real server: a local web app and
local TCP services published through it, visitors reaching a tunnel's port
with `moleway connect`, reconnecting, and the ways it stops."""
import gzip
import hashlib
import os
import queue
import random
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest
import requests

from conftest import BINARY, LineLog, add_tunnel, free_port, query_db
from tcp_services import EchoServer, ThreadedServer, connect, recv_exactly, wait_closed

MOLEWAY = os.environ.get("MOLEWAY", str(Path(BINARY).resolve().parent / "moleway"))

CODE = "MW12AB34"
KEY = "moleway-test-key"
STAMP = r"^\d{2}:\d{2}:\d{2} "


def pattern_bytes(n):
    return random.Random(n).randbytes(n)


class Moleway:
    """One moleway process; its messages (standard error) are collected."""

    def __init__(self, args, stdio=False):
        self.proc = subprocess.Popen(
            [MOLEWAY, *args],
            stdin=subprocess.PIPE if stdio else subprocess.DEVNULL,
            stdout=subprocess.PIPE if stdio else subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        self.log = LineLog(self.proc.stderr, "moleway", self.proc)

    @property
    def lines(self):
        return self.log.lines

    def output(self):
        return self.log.output()

    def wait_for_line(self, pattern, timeout=20.0, start=0):
        return self.log.wait_for_line(pattern, timeout, start)

    def line_count(self):
        return self.log.line_count()

    def wait_exit(self, timeout=20.0):
        code = self.proc.wait(timeout=timeout)
        self.log.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def moleway():
    started = []

    def start(*args, stdio=False):
        m = Moleway([str(a) for a in args], stdio=stdio)
        started.append(m)
        return m

    yield start
    for m in started:
        m.kill()


def publish(moleway, srv, *extra, key=KEY):
    return moleway("--server", f"ws://127.0.0.1:{srv.port}", "--key", key, *extra)


def online(client, start=0):
    """Waits until the client says it is online; returns its public URL."""
    client.wait_for_line(STAMP + r"Connected\. Tunnel \w{8} is online\.$", start=start)
    return client.wait_for_line(r"  Web: (\S+)", start=start).group(1)


def tcp_port(client, name, start=0):
    """The public port the client announced for its TCP service `name`."""
    m = client.wait_for_line(rf"  TCP {re.escape(name)}: 127\.0\.0\.1:(\d+) -> 127\.0\.0\.1:\d+$", start=start)
    return int(m.group(1))


class WebApp:
    """The local web app being published."""

    def __init__(self, together=4, keep_alive=False, hang_up=None):
        app = self
        self.together = threading.Barrier(together, timeout=15)
        # "/later" sends its head, then waits for this before its body.
        self.release = threading.Event()
        self.hosts = []
        self.connections = 0
        self.closed = 0

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                app.connections += 1

            def finish(self):
                super().finish()
                app.closed += 1

            def reply(self, status, body, ctype="application/octet-stream", length=True, extra=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                if length:
                    self.send_header("Content-Length", str(len(body)))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)
                if hang_up:
                    # Hangs up although the answer promised to keep the
                    # connection open, as apps do at their idle limit; "late"
                    # lets the next request arrive first and leaves it unread.
                    if hang_up == "late":
                        time.sleep(0.5)
                    self.close_connection = True

            def do_HEAD(self):
                self.do_GET()

            def do_GET(self):
                url = urlsplit(self.path)
                query = parse_qs(url.query)
                app.hosts.append(self.headers.get("Host"))
                if url.path == "/hello":
                    self.reply(200, "héllo from the app\n".encode(), "text/plain; charset=utf-8")
                elif url.path == "/stream":
                    size = int(query["size"][0])
                    with_length = query.get("length") == ["1"]
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    if with_length:
                        self.send_header("Content-Length", str(size))
                    self.end_headers()
                    data = pattern_bytes(size)
                    # Without a length the body ends when the connection
                    # closes (HTTP/1.0), in pieces of uneven size.
                    for i in range(0, size, 100_003):
                        self.wfile.write(data[i:i + 100_003])
                        self.wfile.flush()
                elif url.path == "/gzip":
                    self.reply(200, gzip.compress(b"compressible text " * 5000), "text/plain", length=False,
                               extra=[("Content-Encoding", "gzip")])
                elif url.path == "/later":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain; charset=utf-8")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    self.wfile.flush()
                    app.release.wait(30)
                    self.wfile.write(b"5\r\nlater\r\n0\r\n\r\n")
                elif url.path == "/together":
                    try:
                        app.together.wait()
                        self.reply(200, b"together")
                    except threading.BrokenBarrierError:
                        self.reply(500, b"requests were not relayed at the same time")
                else:
                    self.reply(404, b"no such page", "text/plain")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.reply(201, body, extra=[("X-Method", self.command), ("X-Query", urlsplit(self.path).query),
                                             ("X-Seen-Custom", self.headers.get("X-Custom", ""))])

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Greeter:
    """A TCP service that speaks first: it greets, answers one line, and
    closes the connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        with conn:
            conn.settimeout(20)
            try:
                conn.sendall(b"welcome\n")
                line = b""
                while not line.endswith(b"\n"):
                    data = conn.recv(100)
                    if not data:
                        return
                    line += data
                conn.sendall(b"bye " + line)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def recv_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(100)
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def app():
    a = WebApp()
    yield a
    a.close()


@pytest.fixture
def echo():
    with EchoServer() as e:
        yield e


@pytest.fixture
def greeter():
    g = Greeter()
    yield g
    g.close()


@pytest.fixture
def srv(start_server):
    s = start_server()
    add_tunnel(s.env["DB_PATH"], CODE, KEY)
    return s


def require_tcp_forwarding(srv, clients):
    """Skips when this server build does not forward TCP yet: a scripted
    client of a spare tunnel registers a service and gets no answer."""
    add_tunnel(srv.env["DB_PATH"], "PROBE123", "probe-key")
    probe = clients(srv, "probe-key").connect()
    try:
        probe.wait_type("connected")
        probe.send({"type": "tcp_register", "services": [{"local_port": 1}]})
        try:
            reply = probe.wait_type("tcp_registered", timeout=5)
        except AssertionError:
            pytest.skip("this server does not forward TCP services yet")
        if not reply.get("services"):
            pytest.skip("this server does not forward TCP services yet")
    finally:
        probe.close()


def require_visitors(srv):
    """Skips when "/connect" is not the visitor channel yet (it then falls
    through to the console page)."""
    if requests.get(srv.base + "/connect", timeout=10).status_code != 401:
        pytest.skip('this server has no visitor channel ("/connect") yet')


# ----- Publishing a web app.

def test_web_app_is_reachable_through_the_tunnel(srv, app, moleway):
    client = publish(moleway, srv, "--local", f"127.0.0.1:{app.port}")
    url = online(client)
    assert url.endswith(f"/{CODE}")
    base = f"{srv.base}/{CODE}"

    # curl, as a user would; the text keeps its charset across the tunnel.
    out = subprocess.run(["curl", "-s", "-i", f"{base}/hello"], capture_output=True, timeout=30, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert b"Content-Type: text/plain; charset=utf-8" in head
    # Whole, with its length: our server keeps the charset for moleway.
    assert b"Content-Length: 20" in head.split(b"\r\n") and b"chunked" not in head.lower()
    assert body.decode("utf-8") == "héllo from the app\n"
    assert app.hosts[-1] == f"127.0.0.1:{app.port}"

    payload = pattern_bytes(300_000)
    r = requests.post(f"{base}/upload?x=1&y=2", data=payload, headers={"X-Custom": "v1"}, timeout=30)
    assert r.status_code == 201
    assert r.content == payload
    assert (r.headers["X-Method"], r.headers["X-Query"], r.headers["X-Seen-Custom"]) == ("POST", "x=1&y=2", "v1")

    r = requests.get(f"{base}/missing", timeout=30)
    assert (r.status_code, r.text) == (404, "no such page")
    # An answer to HEAD keeps the length of the body it leaves out.
    r = requests.head(f"{base}/stream?size=5000000&length=1", timeout=30)
    assert (r.status_code, r.content, r.headers.get("Content-Length")) == (200, b"", "5000000")

    # Requests are relayed side by side: each of these waits inside the app
    # until all four have arrived.
    with ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda _: requests.get(f"{base}/together", timeout=60), range(4)))
    assert [(a.status_code, a.content) for a in answers] == [(200, b"together")] * 4


@pytest.mark.parametrize("hang_up, rounds", [(None, 10), ("at-once", 10), ("late", 3)],
                         ids=["app-keeps-connections", "app-hangs-up", "app-hangs-up-late"])
def test_connections_to_the_app_are_reused_when_it_allows(srv, moleway, hang_up, rounds):
    app = WebApp(keep_alive=True, hang_up=hang_up)
    try:
        client = publish(moleway, srv, "--local", str(app.port))
        online(client)
        # An upload (whose body comes to moleway in pieces) may take a kept
        # connection too, but is never sent twice: not where the app may
        # hang up after the next request has arrived.
        uploads = hang_up != "late"
        for i in range(rounds):
            # Streamed (charset) and whole answers alike.
            r = requests.get(f"{srv.base}/{CODE}/hello", timeout=30)
            assert (r.status_code, r.text) == (200, "héllo from the app\n"), i
            r = requests.get(f"{srv.base}/{CODE}/missing", timeout=30)
            assert (r.status_code, r.text) == (404, "no such page"), i
            if uploads:
                r = requests.post(f"{srv.base}/{CODE}/up", data=b"upload %d" % i, timeout=30)
                assert (r.status_code, r.content) == (201, b"upload %d" % i), i
        per_round = 3 if uploads else 2
        if hang_up:
            assert app.connections == per_round * rounds
        else:
            assert app.connections < rounds
    finally:
        app.close()


def test_a_head_sent_before_its_body_reaches_the_caller_at_once(srv, moleway):
    """An app that answers with its head first and the body later (an event
    stream, a page written as it is made) has the head passed on without
    waiting for the body: a relay that held the head back for the body's
    company would hold it until the app sends more."""
    app = WebApp(keep_alive=True)
    try:
        client = publish(moleway, srv, "--local", str(app.port))
        online(client)
        for _ in range(2):  # a fresh connection to the app, then a reused one
            app.release.clear()
            with requests.get(f"{srv.base}/{CODE}/later", stream=True, timeout=20) as r:
                # The app still holds the body: only the head can have come.
                assert not app.release.is_set()
                assert (r.status_code, r.headers["Content-Type"]) == (200, "text/plain; charset=utf-8")
                app.release.set()
                assert r.content == b"later"
    finally:
        app.release.set()
        app.close()


def test_a_busy_moment_keeps_its_connections_to_the_app(srv, moleway):
    """Connections opened for many requests at once are all kept for the
    next wave: a pool smaller than the load closes and opens connections on
    every wave, which costs the app and both ends a handshake each."""
    width, waves = 48, 3
    app = WebApp(together=width, keep_alive=True)
    try:
        client = publish(moleway, srv, "--local", str(app.port))
        online(client)
        with ThreadPoolExecutor(width) as pool:
            for wave in range(waves):
                answers = list(pool.map(lambda _: requests.get(f"{srv.base}/{CODE}/together", timeout=60),
                                        range(width)))
                assert [(a.status_code, a.content) for a in answers] == [(200, b"together")] * width, wave
        assert app.connections == width
    finally:
        app.close()


def test_kept_connections_to_the_app_are_let_go_when_no_request_comes(srv, moleway):
    """An app with a thread per connection (as this one) keeps a thread for
    every connection moleway holds open: kept connections must be closed at
    the end of their short life even when no further request comes."""
    width = 6
    app = WebApp(together=width, keep_alive=True)
    try:
        client = publish(moleway, srv, "--local", str(app.port))
        online(client)
        with ThreadPoolExecutor(width) as pool:
            answers = list(pool.map(lambda _: requests.get(f"{srv.base}/{CODE}/together", timeout=60),
                                    range(width)))
        assert [(a.status_code, a.content) for a in answers] == [(200, b"together")] * width
        assert (app.connections, app.closed) == (width, 0)  # kept for the next wave
        deadline = time.monotonic() + 15
        while app.closed < width and time.monotonic() < deadline:
            time.sleep(0.1)
        assert app.closed == width
    finally:
        app.close()


@pytest.mark.parametrize("with_length", [True, False], ids=["declared-length", "until-close"])
def test_large_download_arrives_intact(srv, app, moleway, tmp_path, with_length):
    client = publish(moleway, srv, "--local", str(app.port))
    online(client)
    size = 6 * 1024 * 1024 + 7
    target = tmp_path / "download.bin"
    url = f"{srv.base}/{CODE}/stream?size={size}&length={int(with_length)}"
    subprocess.run(["curl", "-s", "-f", "-o", str(target), url], timeout=120, check=True)
    assert hashlib.sha256(target.read_bytes()).hexdigest() == hashlib.sha256(pattern_bytes(size)).hexdigest()


def test_compressed_answer_stays_decodable(srv, app, moleway):
    """An answer whose length is unknown but which is compressed still
    carries its Content-Encoding, so the caller can decode it."""
    client = publish(moleway, srv, "--local", str(app.port))
    online(client)
    r = requests.get(f"{srv.base}/{CODE}/gzip", timeout=30)
    assert r.status_code == 200
    assert r.headers["Content-Encoding"] == "gzip"
    assert r.content == b"compressible text " * 5000


def test_local_app_named_by_host_name_is_reached(srv, app, moleway):
    # An address connects directly; a name still goes through the resolver.
    client = publish(moleway, srv, "--local", f"localhost:{app.port}")
    online(client)
    r = requests.get(f"{srv.base}/{CODE}/hello", timeout=30)
    assert (r.status_code, r.text) == (200, "héllo from the app\n")
    assert app.hosts[-1] == f"localhost:{app.port}"


def test_unreachable_local_app_is_answered_502(srv, moleway):
    port = free_port()
    client = publish(moleway, srv, "--local", str(port))
    online(client)
    r = requests.get(f"{srv.base}/{CODE}/", timeout=30)
    assert r.status_code == 502
    assert f"cannot reach the local service at 127.0.0.1:{port}" in r.text
    client.wait_for_line(rf"GET /: cannot reach the local service at 127\.0\.0\.1:{port}")


# ----- Stopping.

@pytest.mark.parametrize("mode", ["publish", "connect"])
def test_rejected_key_stops_with_a_message(srv, moleway, mode):
    args = ["--local", "3000"] if mode == "publish" else ["connect", f"{CODE}:22"]
    client = moleway(*args, "--server", f"ws://127.0.0.1:{srv.port}", "--key", CODE)
    assert client.wait_exit() == 1
    assert re.search(r"The server refused the key \(the server answered HTTP 403: .+\)\. Check --key",
                     client.output()), client.output()


def test_usage_errors_exit_2_with_a_hint(moleway):
    client = moleway("--server", "ws://127.0.0.1:1", "--key", "k")
    assert client.wait_exit() == 2
    assert "nothing to publish" in client.output() and "moleway --help" in client.output()


def test_another_client_holding_the_tunnel_stops_the_newcomer(srv, app, moleway):
    first = publish(moleway, srv, "--local", str(app.port))
    online(first)
    second = publish(moleway, srv, "--local", str(app.port))
    assert second.wait_exit(timeout=60) == 1
    out = second.output()
    assert "Another client is connected with this key" in out
    assert len(re.findall("another connection holds this tunnel; reconnecting", out)) == 2
    assert first.proc.poll() is None
    assert requests.get(f"{srv.base}/{CODE}/hello", timeout=30).status_code == 200


def test_deleted_tunnel_stops_the_client(srv, app, moleway):
    from admin_client import login

    try:
        admin = login(srv)
    except (AssertionError, ValueError, KeyError):
        pytest.skip("this server has no admin API yet")
    client = publish(moleway, srv, "--local", str(app.port))
    online(client)
    r = admin.delete(f"{srv.base}/api/tunnels?id=id-{CODE}", timeout=30)
    assert r.status_code == 200, r.text
    assert client.wait_exit() == 1
    assert "The tunnel was deleted on the server. Stopping." in client.output()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_ends_the_client_cleanly(srv, app, moleway, sig):
    client = publish(moleway, srv, "--local", str(app.port))
    online(client)
    client.proc.send_signal(sig)
    assert client.wait_exit() == 0
    client.wait_for_line(STAMP + r"Stopped\.$")
    # The server saw the connection end.
    assert wait_until(lambda: query_db(srv.env["DB_PATH"], "SELECT status FROM tunnel WHERE code = ?",
                                       (CODE,)) == [("offline",)])


def test_signal_ends_a_visitor_cleanly(srv, moleway):
    require_visitors(srv)
    visitor = moleway("connect", f"{CODE}:22", "--server", f"ws://127.0.0.1:{srv.port}", "--key", KEY)
    visitor.wait_for_line(STAMP + r"Connected to the server\.$")
    visitor.proc.send_signal(signal.SIGTERM)
    assert visitor.wait_exit() == 0
    srv.wait_for_line(r"Visitor disconnected: 127\.0\.0\.1:\d+$")


# ----- TCP services.

def test_tcp_services_are_reached_on_their_public_ports(srv, clients, moleway, echo, greeter):
    require_tcp_forwarding(srv, clients)
    client = publish(moleway, srv, "--tcp", f"{echo.port}:echo", "--tcp", f"{greeter.port}:greet")
    echo_port = tcp_port(client, "echo")
    greet_port = tcp_port(client, "greet")
    assert echo_port != greet_port

    # Several connections at once, each with its own bytes.
    payloads = [pattern_bytes(2 * 1024 * 1024 + i) for i in range(3)]
    socks = [connect(echo_port) for _ in payloads]
    senders = [threading.Thread(target=s.sendall, args=(p,), daemon=True) for s, p in zip(socks, payloads)]
    for t in senders:
        t.start()
    for s, p in zip(socks, payloads):
        assert recv_exactly(s, len(p)) == p
    for t in senders:
        t.join(10)
    for s in socks:
        s.close()

    # A service that speaks first and then closes: the greeting arrives
    # unasked, and its close reaches the public connection.
    with connect(greet_port) as s:
        assert recv_line(s) == b"welcome\n"
        s.sendall(b"moleway\n")
        assert recv_line(s) == b"bye moleway\n"
        assert wait_closed(s)


class LastWords(ThreadedServer):
    """A TCP service that, once told, sends its last words and ends its side
    at once: the words and the FIN reach moleway in one segment."""

    def __init__(self):
        self.accepted = queue.Queue()
        super().__init__()

    def serve(self, conn):
        self.accepted.put(conn)

    @staticmethod
    def say(conn, words):
        conn.sendall(words, socket.MSG_MORE)
        conn.shutdown(socket.SHUT_WR)


def segments_in(sock):
    """Segments the socket received so far (tcpi_segs_in of the kernel's
    struct tcp_info)."""
    return struct.unpack_from("I", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232), 140)[0]


def recv_to_end(sock):
    got = bytearray()
    while chunk := sock.recv(65536):
        got += chunk
    return bytes(got)


@pytest.mark.parametrize("size", [20, 3 * 1024 * 1024], ids=["one-segment", "3MiB"])
def test_a_services_last_bytes_reach_the_caller_with_its_end(start_server, clients, moleway, size):
    # One io thread: the server then handles the tunnel's messages in the
    # order they came. With several, the stream's writer may look for the
    # end before the reader has taken it in, and the end follows the bytes
    # in a segment of its own, as it always did.
    srv = start_server(TUNNEL_IO_THREADS=1)
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    require_tcp_forwarding(srv, clients)
    service = LastWords()
    try:
        client = publish(moleway, srv, "--tcp", f"{service.port}:words")
        port = tcp_port(client, "words")
        for round in range(3):
            words = pattern_bytes(size + round)
            with connect(port) as caller:
                conn = service.accepted.get(timeout=10)  # the stream is open end to end
                with conn:
                    before = segments_in(caller)
                    LastWords.say(conn, words)
                    assert recv_to_end(caller) == words
                    if size < 1000:
                        # The bytes and the FIN in one segment, one wake-up of
                        # the caller; not the bytes and then the end.
                        assert segments_in(caller) - before == 1, f"round {round}"
    finally:
        service.close()


def test_reconnects_after_server_restart_and_gets_its_port_back(srv, clients, start_server, app, moleway, echo):
    require_tcp_forwarding(srv, clients)
    client = publish(moleway, srv, "--local", str(app.port), "--tcp", f"{echo.port}:echo")
    online(client)
    port = tcp_port(client, "echo")

    mark = client.line_count()
    srv.kill()
    client.wait_for_line(r"Lost the connection to the server .*; reconnecting in \d+\.\d s$", start=mark)
    again = start_server()
    online(client, start=mark)
    assert tcp_port(client, "echo", start=mark) == port

    assert requests.get(f"{again.base}/{CODE}/hello", timeout=30).text == "héllo from the app\n"
    with connect(port) as s:
        s.sendall(b"still here")
        assert recv_exactly(s, 10) == b"still here"


# ----- Visitors.

def restart_with_subdomain(srv, start_server, subdomain):
    """The server restarted with `subdomain` stored for the test tunnel, so
    that it routes the name from the start."""
    db = srv.env["DB_PATH"]
    srv.kill()
    con = sqlite3.connect(db)
    con.execute("INSERT INTO tunnel_subdomain (id, tunnel_code, subdomain, local_port, created_at)"
                " VALUES ('sd1', ?, ?, 80, '2025-01-01T00:00:00Z')", (CODE, subdomain))
    con.commit()
    con.close()
    return start_server()


@pytest.mark.parametrize("by", ["code", "subdomain"])
def test_visitor_reaches_a_tunnel_port(srv, clients, start_server, moleway, echo, greeter, by):
    require_visitors(srv)
    require_tcp_forwarding(srv, clients)
    name = CODE
    if by == "subdomain":
        srv = restart_with_subdomain(srv, start_server, "my-app")
        name = "my-app"
    publisher = publish(moleway, srv, "--tcp", f"{echo.port}:echo", "--allow-port", greeter.port)
    online(publisher)
    server = f"ws://127.0.0.1:{srv.port}"
    echo_visitor = moleway("connect", f"{name}:{echo.port}", "--server", server, "--key", KEY)
    listen = int(echo_visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+); connections there are carried to ").group(1))

    payloads = [pattern_bytes(1024 * 1024 + i) for i in range(2)]
    socks = [connect(listen) for _ in payloads]
    for s, p in zip(socks, payloads):
        threading.Thread(target=s.sendall, args=(p,), daemon=True).start()
    for s, p in zip(socks, payloads):
        assert recv_exactly(s, len(p)) == p
        s.close()

    # The far side speaking first: its greeting may overtake the server's
    # answer to the stream request and must not be lost.
    greet_visitor = moleway("connect", f"{name}:{greeter.port}", "--server", server, "--key", KEY)
    listen = int(greet_visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
    for _ in range(3):
        with connect(listen) as s:
            assert recv_line(s) == b"welcome\n"
            s.sendall(b"visitor\n")
            assert recv_line(s) == b"bye visitor\n"


def test_visitor_carries_one_stream_over_stdio(srv, clients, moleway, echo):
    require_visitors(srv)
    require_tcp_forwarding(srv, clients)
    publisher = publish(moleway, srv, "--tcp", str(echo.port))
    online(publisher)
    visitor = moleway("connect", f"{CODE}:{echo.port}", "--stdio", "--server", f"ws://127.0.0.1:{srv.port}",
                      "--key", KEY, stdio=True)
    payload = pattern_bytes(512 * 1024)
    got = bytearray()

    def read_back():
        while len(got) < len(payload):
            data = os.read(visitor.proc.stdout.fileno(), 65536)
            if not data:
                return
            got.extend(data)

    reader = threading.Thread(target=read_back, daemon=True)
    reader.start()
    visitor.proc.stdin.write(payload)
    visitor.proc.stdin.flush()
    reader.join(60)
    assert bytes(got) == payload
    # The end of standard input ends the stream and the program.
    visitor.proc.stdin.close()
    assert visitor.wait_exit() == 0
    srv.wait_for_line(r"Visitor stream v[0-9a-f]+ closed by visitor$")
