"""moleway's flow control (docs/flow-control.md): large transfers through
the real server arrive whole at any reading speed, a caller that stops
reading holds up nothing but its own stream, and against a stand-in server
moleway keeps exactly to the credit it is given, or, when the server does
not answer its offer, to the base protocol."""
import asyncio
import base64
import hashlib
import os
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest
import requests
import websockets

from flow_peers import (FlowFakeServer, Inbox, PatternSource, frame, offered_flow, pattern, pattern_digest,
                        read_all)
from tcp_services import EchoServer, connect, recv_exactly
from test_moleway import (CODE, KEY, LastWords, moleway, online, publish, require_tcp_forwarding,  # noqa: F401
                          require_visitors, srv, tcp_port)

MiB = 1 << 20
BIG = 200 * MiB
SLOW = 50 * MiB
SLOW_RATE = 5_000_000  # bytes per second
FLOW_ON = r"Flow control is on: the server takes up to (\d+) KiB per stream"


class PatternApp:
    """The local web app: /pattern?size=N answers N bytes of the pattern
    with their length; /hello a short whole answer; /trickle a body that
    never ends, a little at a time, until moleway lets go of the connection;
    POST /digest the length and SHA-256 of the body it got (with its length
    or chunked), read at about ?rate= bytes per second when given."""

    def __init__(self):
        app = self
        self.trickle_started = threading.Event()
        self.trickle_dropped = threading.Event()
        self.paths = []

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def head(self, status, length=None, ctype="application/octet-stream"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                if length is not None:
                    self.send_header("Content-Length", str(length))
                else:
                    self.send_header("Connection", "close")
                self.end_headers()

            def do_GET(self):
                url = urlsplit(self.path)
                app.paths.append(url.path)
                if url.path == "/pattern":
                    size = int(parse_qs(url.query)["size"][0])
                    self.head(200, size)
                    for block in pattern(size):
                        self.wfile.write(block)
                elif url.path == "/hello":
                    self.head(200, 6, "text/plain")
                    self.wfile.write(b"hello\n")
                elif url.path == "/trickle":
                    self.head(200)
                    self.wfile.flush()
                    app.trickle_started.set()
                    try:
                        for _ in range(3000):  # at most a minute
                            self.wfile.write(b"t" * 1024)
                            self.wfile.flush()
                            time.sleep(0.02)
                    except OSError:
                        app.trickle_dropped.set()
                    self.close_connection = True
                else:
                    self.head(404, 0)

            def body_pieces(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b""):
                                pass
                            return
                        yield self.rfile.read(size)
                        self.rfile.readline()
                left = int(self.headers.get("Content-Length", "0"))
                while left > 0:
                    piece = self.rfile.read(min(left, 256 * 1024))
                    if not piece:
                        return
                    left -= len(piece)
                    yield piece

            def do_POST(self):
                url = urlsplit(self.path)
                app.paths.append(url.path)
                rate = float(parse_qs(url.query).get("rate", ["0"])[0])
                h, got, start = hashlib.sha256(), 0, time.monotonic()
                for piece in self.body_pieces():
                    h.update(piece)
                    got += len(piece)
                    if rate:
                        ahead = got / rate - (time.monotonic() - start)
                        if ahead > 0:
                            time.sleep(ahead)
                text = f"{got}:{h.hexdigest()}".encode()
                self.head(200, len(text), "text/plain")
                self.wfile.write(text)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def app():
    a = PatternApp()
    yield a
    a.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def assert_nothing_ended(srv, *clients):
    """No stream was cut for overrunning a window or stalling."""
    for who, text in [("server", srv.output())] + [("moleway", c.output()) for c in clients]:
        assert "ending it" not in text, f"{who}:\n{text}"


def download(url, size, rate=None):
    """(length, SHA-256) of the body at `url`, read at full speed or at
    about `rate` bytes per second."""
    h = hashlib.sha256()
    got = 0
    start = time.monotonic()
    with requests.get(url, stream=True, timeout=30) as r:
        assert r.status_code == 200
        for piece in r.iter_content(64 * 1024):
            h.update(piece)
            got += len(piece)
            if rate is not None:
                ahead = got / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
            assert got <= size, "more bytes than were sent"
    return got, h.hexdigest()


# ----- Through the real server.

@pytest.mark.parametrize("size, rate", [(BIG, None), (SLOW, SLOW_RATE)], ids=["full-speed", "rate-limited-reader"])
def test_large_download_through_the_relay_arrives_whole(srv, app, moleway, size, rate):
    client = publish(moleway, srv, "--local", app.port)
    online(client)
    client.wait_for_line(FLOW_ON)
    assert download(f"{srv.base}/{CODE}/pattern?size={size}", size, rate) == (size, pattern_digest(size))
    assert_nothing_ended(srv, client)


class PatternBody:
    """A request body of `size` pattern bytes, sent as it is generated:
    with its length when `declared`, chunked otherwise."""

    def __init__(self, size, declared):
        self.size = size
        self.declared = declared

    def __iter__(self):
        return pattern(self.size)

    def __len__(self):
        if not self.declared:
            raise TypeError("no declared length")
        return self.size


@pytest.fixture
def small_quarantine(monkeypatch):
    """Sanitizer builds keep freed memory aside (ASan's quarantine, 256 MiB)
    before reusing it, so resident memory would grow with what passed
    through rather than with what is held. Kept small for the processes
    started after this fixture, RSS shows what they hold."""
    options = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", f"{options}:quarantine_size_mb=4" if options else "quarantine_size_mb=4")


@pytest.mark.parametrize("size, rate, declared", [(BIG, None, True), (SLOW, SLOW_RATE, False)],
                         ids=["full-speed-with-length", "slow-app-chunked"])
def test_large_upload_through_the_relay_arrives_whole(small_quarantine, srv, app, moleway, size, rate, declared):
    """Larger than the server would hold for a plain client (its body cap
    is 100 MiB): it passes only in pieces, at the pace the app reads."""
    client = publish(moleway, srv, "--local", app.port)
    online(client)
    client.wait_for_line(FLOW_ON)
    rss_before = rss_kib(srv.proc.pid), rss_kib(client.proc.pid)
    url = f"{srv.base}/{CODE}/digest" + (f"?rate={rate}" if rate else "")
    body = PatternBody(size, declared)
    if not declared:
        body = iter(body)  # requests sends an iterator without a length chunked
    r = requests.post(url, data=body, timeout=120)
    assert r.status_code == 200, r.text
    assert r.text == f"{size}:{pattern_digest(size)}"
    grown = [rss_kib(srv.proc.pid) - rss_before[0], rss_kib(client.proc.pid) - rss_before[1]]
    assert max(grown) < 96 * 1024, f"RSS grew by {grown} KiB (server, moleway)"
    assert_nothing_ended(srv, client)


@pytest.mark.parametrize("direction", ["from-local", "to-local"])
@pytest.mark.parametrize("route", ["tcp-port", "visitor"])
def test_large_tcp_stream_arrives_whole(srv, clients, moleway, route, direction):
    require_tcp_forwarding(srv, clients)
    service = PatternSource(BIG) if direction == "from-local" else Sink(pause=0)
    try:
        client = publish(moleway, srv, "--tcp", f"{service.port}:service")
        online(client)
        port = tcp_port(client, "service")
        carriers = [client]
        if route == "visitor":
            require_visitors(srv)
            visitor = moleway("connect", f"{CODE}:{service.port}", "--server", f"ws://127.0.0.1:{srv.port}",
                              "--key", KEY)
            port = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
            visitor.wait_for_line(FLOW_ON)
            carriers.append(visitor)
        with connect(port, timeout=30) as s:
            if direction == "from-local":
                assert read_all(s, BIG + 1) == (BIG, pattern_digest(BIG))
            else:
                for block in pattern(BIG):
                    s.sendall(block)
                s.shutdown(socket.SHUT_WR)
                assert service.done.wait(30), "the local service did not get the stream's end"
                assert service.result == (BIG, pattern_digest(BIG))
        client.wait_for_line(FLOW_ON)
        assert_nothing_ended(srv, *carriers)
    finally:
        service.close()


@pytest.fixture
def no_quarantine(monkeypatch):
    """Sanitizer builds keep freed memory aside before reusing it; without
    that, resident memory follows what is held, as in a release build."""
    options = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", f"{options}:quarantine_size_mb=0" if options else "quarantine_size_mb=0")


def test_streams_waiting_for_credit_hold_no_read_buffer(no_quarantine, srv, clients, moleway):
    """A stream whose caller stopped reading is held back by its credit; while
    it waits, moleway keeps no read buffer (256 KiB) for it. Stalled streams
    must cost moleway about what idle ones do (measured alongside, which
    takes the build's own overhead per stream out of the comparison).
    Streams are opened one after another, each until its source is held, so
    that a buffer let go of is reused by the next stream."""
    require_tcp_forwarding(srv, clients)
    firehose = PatternSource()
    echo = EchoServer()
    callers = []
    count = 12

    def stall(index):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.connect(("127.0.0.1", fire_port))
        callers.append(s)
        last, deadline = -1, time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.3)
            now = firehose.sent[index] if len(firehose.sent) > index else 0
            if now == last and now > 0:
                return
            last = now
        pytest.fail(f"the source of stream {index} was never held back")

    try:
        client = publish(moleway, srv, "--tcp", f"{firehose.port}:fire", "--tcp", f"{echo.port}:echo")
        online(client)
        client.wait_for_line(FLOW_ON)
        fire_port, echo_port = tcp_port(client, "fire"), tcp_port(client, "echo")
        stall(0)
        before = rss_kib(client.proc.pid)
        for _ in range(count):
            s = connect(echo_port)
            callers.append(s)
            s.sendall(b"x")
            assert recv_exactly(s, 1) == b"x"
        idle = rss_kib(client.proc.pid) - before
        before = rss_kib(client.proc.pid)
        for index in range(1, count + 1):
            stall(index)
        stalled = rss_kib(client.proc.pid) - before
        assert stalled < idle + count * 128, \
            f"moleway grew by {stalled} KiB for {count} streams waiting for credit, {idle} KiB for {count} idle ones"
        assert_nothing_ended(srv, client)
    finally:
        for s in callers:
            s.close()
        firehose.close()
        echo.close()


def test_stalled_caller_holds_up_only_its_own_stream(srv, clients, app, moleway):
    require_tcp_forwarding(srv, clients)
    firehose = PatternSource()
    echo = EchoServer()
    try:
        client = publish(moleway, srv, "--local", app.port, "--tcp", f"{firehose.port}:fire",
                         "--tcp", f"{echo.port}:echo")
        online(client)
        fire_port, echo_port = tcp_port(client, "fire"), tcp_port(client, "echo")

        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        stalled.connect(("127.0.0.1", fire_port))
        # The source sends until every buffer on the way is full; then it
        # must be held back, not read into anyone's memory.
        deadline = time.monotonic() + 20
        last = -1
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = firehose.sent[0] if firehose.sent else 0
            if now == last and now > 0:
                break
            last = now
        held = firehose.sent[0]
        assert 0 < held < 128 * MiB, f"the source got {held} bytes out to a caller that reads nothing"
        rss_before = rss_kib(srv.proc.pid), rss_kib(client.proc.pid)

        with connect(echo_port) as e:
            for i in range(20):
                r = requests.get(f"{srv.base}/{CODE}/hello", timeout=5)
                assert (r.status_code, r.content) == (200, b"hello\n"), i
                message = bytes([i]) * 4096
                e.sendall(message)
                assert recv_exactly(e, len(message)) == message, i
        size = 8 * MiB
        assert download(f"{srv.base}/{CODE}/pattern?size={size}", size) == (size, pattern_digest(size))

        grown = [rss_kib(srv.proc.pid) - rss_before[0], rss_kib(client.proc.pid) - rss_before[1]]
        assert max(grown) < 96 * 1024, f"RSS grew by {grown} KiB (server, moleway)"
        assert firehose.sent[0] - held < 8 * MiB, "the stalled stream's source was read on"

        # The stalled stream lost nothing meanwhile and goes on.
        stalled.settimeout(30)
        expected = b"".join(pattern(32 * MiB))
        assert recv_exactly(stalled, len(expected)) == expected
        stalled.close()
        assert_nothing_ended(srv, client)
    finally:
        firehose.close()
        echo.close()


# ----- Against a stand-in server.

def request(request_id, url, **members):
    return {"type": "request", "id": request_id, "method": "GET", "url": url, "headers": {}, **members}


class NeverReads:
    """A local TCP service that accepts and never reads."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.conns.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class Sink:
    """A local TCP service that reads its first connection to the end, at
    most `chunk` bytes at a time and pausing `pause` seconds after each
    read, and keeps (length, SHA-256) of
    everything it got."""

    def __init__(self, pause, chunk=256 * 1024):
        self.pause = pause
        self.chunk = chunk
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.result = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(60)
        h, got = hashlib.sha256(), 0
        try:
            while True:
                data = conn.recv(self.chunk)
                if not data:
                    break
                h.update(data)
                got += len(data)
                if self.pause:
                    time.sleep(self.pause)
        except OSError:
            pass
        finally:
            conn.close()
            self.result = (got, h.hexdigest())
            self.done.set()

    def close(self):
        self.sock.close()


def start_against(fake, moleway, *extra):
    client = moleway("--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY, *extra)
    return client, fake.next_connection()


def open_stream(conn, inbox, stream_id, port):
    conn.send({"type": "tcp_open", "stream_id": stream_id, "local_port": port})
    inbox.wait_for(lambda i: i.of("tcp_opened", stream_id), 10, f"tcp_opened for {stream_id}")


def test_without_the_servers_answer_moleway_speaks_the_base_protocol(moleway, app):
    fake = FlowFakeServer(window=None)
    sink = Sink(pause=0.01, chunk=64 * 1024)
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", sink.port)
        assert offered_flow(conn) == "1; window=4194304"
        inbox = Inbox(conn)

        # A streamed answer goes out whole without a single window update.
        size = 6 * MiB
        conn.send(request("plain", f"/pattern?size={size}"))
        inbox.wait_for(lambda i: i.of("response_end", "plain"), 30, "the whole answer")
        assert inbox.chunk_bytes("plain") == size
        body = b"".join(base64.b64decode(m["chunk_b64"]) for m in inbox.of("response_chunk", "plain"))
        assert hashlib.sha256(body).hexdigest() == pattern_digest(size)

        # A stream to a slow local reader gets everything, sent as fast as
        # the connection takes it: moleway's reader waits, nothing is lost.
        open_stream(conn, inbox, "s1", sink.port)
        size = 24 * MiB
        for block in pattern(size):
            for at in range(0, len(block), 256 * 1024):
                conn.send(frame("s1", block[at:at + 256 * 1024]), timeout=60)
        conn.send({"type": "tcp_close", "stream_id": "s1"})
        assert sink.done.wait(60), "the local reader did not get the stream's end"
        assert sink.result == (size, pattern_digest(size))

        inbox.pump(0.5)
        assert not inbox.of("window_update"), inbox.summary()
        assert not re.search(FLOW_ON, client.output())
        assert client.proc.poll() is None
    finally:
        fake.close()
        sink.close()


OUR_WINDOW = 4 * MiB  # what moleway offers: the server may send this much per stream ungranted


@pytest.mark.parametrize("pause", [0, 0.01], ids=["fast-reader", "slow-reader"])
def test_a_stream_to_its_local_end_arrives_in_order_and_is_granted_back_as_written(moleway, app, pause):
    """The server keeps to moleway's window and goes on only as moleway
    grants: pieces of every size, some taken by the local end at once and
    some queued while it is slow, reach it whole and in order, and the
    grants add up to what it took, a quarter window at a time."""
    fake = FlowFakeServer(window=WINDOW)
    sink = Sink(pause=pause, chunk=64 * 1024)
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", sink.port)
        client.wait_for_line(FLOW_ON)
        inbox = Inbox(conn)
        open_stream(conn, inbox, "s1", sink.port)
        size = 24 * MiB
        data = b"".join(pattern(size))
        sizes = [1, 1000, 64 * 1024, 300 * 1024, 5, 1024 * 1024]
        sent = turn = 0
        while sent < size:
            piece = data[sent:sent + sizes[turn % len(sizes)]]
            inbox.wait_for(lambda i: sent + len(piece) - i.granted("s1") <= OUR_WINDOW, 30,
                           f"grants for {sent + len(piece) - OUR_WINDOW} bytes of s1")
            conn.send(frame("s1", piece), timeout=30)
            sent += len(piece)
            turn += 1
        conn.send({"type": "tcp_close", "stream_id": "s1"})
        assert sink.done.wait(60), "the local reader did not get the stream's end"
        assert sink.result == (size, pattern_digest(size))

        inbox.pump(0.5)
        grants = [m["bytes"] for m in inbox.of("window_update", "s1")]
        assert sum(grants) <= size
        assert sum(grants) > size - OUR_WINDOW // 4, f"granted {sum(grants)} of {size}"
        assert min(grants) >= OUR_WINDOW // 4, f"a grant smaller than a quarter window: {grants}"
        assert "ending it" not in client.output()
    finally:
        fake.close()
        sink.close()


def test_without_flow_control_a_stalled_stream_is_ended_alone(moleway, app):
    """A base-protocol server cannot be asked to wait: moleway's reader waits
    for the stream instead, but only for the stall limit (30 s)."""
    fake = FlowFakeServer(window=None)
    sink = NeverReads()
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", sink.port)
        inbox = Inbox(conn)
        open_stream(conn, inbox, "stuck", sink.port)

        def flood():
            piece = frame("stuck", b"s" * (256 * 1024))
            try:
                for _ in range(256):  # far beyond 8 MiB and the sockets' room
                    conn.send(piece, timeout=60)
            except Exception:
                pass

        threading.Thread(target=flood, daemon=True).start()
        client.wait_for_line(r"Stream stuck stalled for 30s \(its local end took nothing\), ending it", timeout=50)
        inbox.wait_for(lambda i: i.of("tcp_close", "stuck"), 10, "tcp_close for the stalled stream")
        conn.send(request("after", "/hello"), timeout=30)
        assert conn.reply_to("after", timeout=20) == (200, b"hello\n")
        assert client.proc.poll() is None
    finally:
        fake.close()
        sink.close()


WINDOW = 65536


def test_moleway_sends_no_more_than_its_credit(moleway, app):
    fake = FlowFakeServer(window=WINDOW)
    firehose = PatternSource()
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", firehose.port)
        assert offered_flow(conn) == "1; window=4194304"
        client.wait_for_line(FLOW_ON)
        inbox = Inbox(conn)

        # A streamed answer and a TCP stream, each stopped at the window and
        # let on exactly by what the server grants.
        size = MiB
        conn.send(request("r1", f"/pattern?size={size}"))
        open_stream(conn, inbox, "s1", firehose.port)
        credit = {"r1": WINDOW, "s1": WINDOW}
        sent = {"r1": lambda: inbox.chunk_bytes("r1"), "s1": lambda: inbox.frame_bytes.get("s1", 0)}
        for grant in [0, 1000, 100_000]:
            for ident in credit:
                if grant:
                    conn.send({"type": "window_update", "id": ident, "bytes": grant})
                    credit[ident] += grant
                inbox.wait_for(lambda i: sent[ident]() >= credit[ident], 10, f"{credit[ident]} bytes of {ident}")
            inbox.pump(0.7)
            assert {k: f() for k, f in sent.items()} == credit, "sent beyond the credit"
        assert not inbox.of("response_end", "r1")

        conn.send({"type": "window_update", "id": "r1", "bytes": size})
        inbox.wait_for(lambda i: i.of("response_end", "r1"), 10, "the rest of the answer")
        body = b"".join(base64.b64decode(m["chunk_b64"]) for m in inbox.of("response_chunk", "r1"))
        assert hashlib.sha256(body).hexdigest() == pattern_digest(size)
        assert "ending it" not in client.output()
    finally:
        fake.close()
        firehose.close()


LEAST_WINDOW = 16 * 1024


@pytest.mark.parametrize("size", [LEAST_WINDOW, LEAST_WINDOW - 1000], ids=["the-whole-window", "less"])
def test_a_services_end_follows_its_last_bytes_without_waiting_for_credit(moleway, app, size):
    """A service sends its last words and ends, the words and the end in one
    segment. Whether the words use up the stream's credit or not, moleway
    sends the end right behind them: the server grants nothing meanwhile,
    as a server does once its caller stops reading and the caller's socket
    is full."""
    fake = FlowFakeServer(window=LEAST_WINDOW)
    service = LastWords()
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", service.port)
        client.wait_for_line(FLOW_ON)
        inbox = Inbox(conn)
        open_stream(conn, inbox, "s1", service.port)
        words = b"".join(pattern(size))
        with service.accepted.get(timeout=10) as local:
            LastWords.say(local, words)
            inbox.wait_for(lambda i: i.of("tcp_close", "s1"), 5, "the stream's end")
        assert b"".join(inbox.frame_data["s1"]) == words
    finally:
        fake.close()
        service.close()


def test_cancelled_answer_stops_and_lets_go_of_the_app(moleway, app):
    fake = FlowFakeServer(window=WINDOW)
    try:
        client, conn = start_against(fake, moleway, "--local", app.port)
        inbox = Inbox(conn)
        conn.send(request("c1", "/trickle"))
        conn.send({"type": "window_update", "id": "c1", "bytes": 4 * MiB})
        inbox.wait_for(lambda i: i.chunk_bytes("c1") >= 8 * 1024, 10, "a few pieces of the answer")
        conn.send({"type": "request_cancel", "id": "c1"})
        assert app.trickle_dropped.wait(5), "moleway kept reading the cancelled answer"
        inbox.pump(1.0)
        got = inbox.chunk_bytes("c1")
        inbox.pump(1.0)
        assert inbox.chunk_bytes("c1") == got
        assert not inbox.of("response_end", "c1") and not inbox.of("response", "c1"), inbox.summary()

        # The connection carries on.
        conn.send(request("after", "/hello"))
        assert conn.reply_to("after") == (200, b"hello\n")
        assert "unexpected error" not in client.output()
    finally:
        fake.close()


def test_server_overrunning_our_window_ends_only_that_stream(moleway, app):
    fake = FlowFakeServer(window=WINDOW)
    sink = NeverReads()
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", sink.port)
        inbox = Inbox(conn)
        open_stream(conn, inbox, "over", sink.port)
        # Far more than our 4 MiB window and what the sockets on the way
        # can hold, granted back or not.
        piece = b"o" * (256 * 1024)
        for _ in range(96):
            conn.send(frame("over", piece), timeout=30)
        client.wait_for_line(r"Stream over sent beyond its window, ending it")
        inbox.wait_for(lambda i: i.of("tcp_close", "over"), 10, "tcp_close for the overrun stream")

        conn.send(request("after", "/hello"))
        assert conn.reply_to("after") == (200, b"hello\n")
        assert client.proc.poll() is None
    finally:
        fake.close()
        sink.close()


@pytest.mark.parametrize("window", [None, WINDOW], ids=["base protocol", "flow control"])
@pytest.mark.parametrize("agreed", [False, True], ids=["server without binary bodies", "server with them"])
def test_answer_pieces_go_as_binary_frames_only_when_the_server_agreed(moleway, app, window, agreed):
    fake = FlowFakeServer(window=window, binary_bodies=agreed)
    try:
        client, conn = start_against(fake, moleway, "--local", app.port)
        assert conn.ws.request_headers.get("X-Tunnel-Bodies") == "binary, charset, early, halfclose, wsframes, requestframes, bigframes"
        inbox = Inbox(conn)
        size = 3 * MiB
        conn.send(request("big", f"/pattern?size={size}"))

        deadline = time.monotonic() + 60
        granted = 0
        # Under flow control the stand-in grants whatever has arrived.
        while not inbox.of("response_end", "big"):
            assert time.monotonic() < deadline, inbox.summary()
            inbox.pump(0.2)
            arrived = inbox.frame_bytes.get("big", 0) + inbox.chunk_bytes("big")
            if window and arrived > granted:
                conn.send({"type": "window_update", "id": "big", "bytes": arrived - granted})
                granted = arrived
        if agreed:
            assert not inbox.of("response_chunk", "big"), inbox.summary()
            body = b"".join(inbox.frame_data["big"])
        else:
            assert "big" not in inbox.frame_bytes, inbox.summary()
            body = b"".join(base64.b64decode(m["chunk_b64"]) for m in inbox.of("response_chunk", "big"))
        assert len(body) == size
        assert hashlib.sha256(body).hexdigest() == pattern_digest(size)
        # A whole answer keeps its place in JSON either way.
        conn.send(request("small", "/hello"))
        assert conn.reply_to("small", timeout=20) == (200, b"hello\n")
    finally:
        fake.close()


class Pinger:
    """Sends native pings on a fake connection every `every` seconds until
    stopped, and counts the pongs that come back."""

    def __init__(self, conn, every=0.0002):
        self.pongs = 0
        self._stop = asyncio.Event()

        async def run():
            while not self._stop.is_set():
                try:
                    waiter = await conn.ws.ping()
                except websockets.ConnectionClosed:
                    return
                waiter.add_done_callback(lambda f: f.cancelled() or f.exception() or self._count())
                await asyncio.sleep(every)

        self._done = asyncio.run_coroutine_threadsafe(run(), conn.loop)
        self._loop = conn.loop

    def _count(self):
        self.pongs += 1

    def stop(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._done.result(10)


def test_pongs_amid_large_frames_leave_every_frame_whole(moleway, app):
    """The server pings whenever it likes; moleway's pongs must go out
    between its frames, never inside one it is still writing: large answer
    pieces and large frames of a TCP stream, with pings coming all along."""
    fake = FlowFakeServer(window=None, binary_bodies=True)
    size = 48 * MiB
    source = PatternSource(size=size)
    try:
        client, conn = start_against(fake, moleway, "--local", app.port, "--allow-port", source.port)
        inbox = Inbox(conn)
        pinger = Pinger(conn)
        try:
            conn.send(request("big", f"/pattern?size={size}"))
            open_stream(conn, inbox, "s1", source.port)
            inbox.wait_for(lambda i: conn.closed.is_set() or (i.of("response_end", "big") and i.of("tcp_close", "s1")),
                           120, "the whole answer and the whole stream")
        finally:
            pinger.stop()
        assert not conn.closed.is_set(), "the connection broke"
        assert pinger.pongs > 100, f"only {pinger.pongs} pongs: the pings did not come amid the frames"
        for ident in ("big", "s1"):
            body = b"".join(inbox.frame_data[ident])
            assert (len(body), hashlib.sha256(body).hexdigest()) == (size, pattern_digest(size)), ident
        assert client.proc.poll() is None
    finally:
        fake.close()
        source.close()


@pytest.mark.parametrize("agreed", [False, True], ids=["server without requestframes", "server with them"])
def test_request_body_pieces_come_as_data_frames_only_where_the_server_agreed(moleway, app, agreed):
    """Against a stand-in server: a streamed body's pieces (one empty, one
    byte, more than a piece of the server's) reach the app whole and in
    order, as data frames where the server agreed and as request_chunk where
    it did not; a frame of a body where nothing was agreed is not taken."""
    fake = FlowFakeServer(window=WINDOW, bodies="binary, requestframes" if agreed else "binary")
    try:
        client, conn = start_against(fake, moleway, "--local", app.port)
        pieces = [b"", b"a", os.urandom(70_000), b"end"]
        body = b"".join(pieces)
        conn.send(request("up", "/digest", method="POST", body_stream=True, body="",
                          headers={"Content-Length": str(len(body))}))
        for piece in pieces:
            if agreed:
                conn.send(frame("up", piece))
            else:
                conn.send(frame("up", b"not a piece of this body"))
                conn.send({"type": "request_chunk", "id": "up", "chunk_b64": base64.b64encode(piece).decode()})
        conn.send({"type": "request_end", "id": "up"})
        assert conn.reply_to("up", timeout=20) == (200, f"{len(body)}:{hashlib.sha256(body).hexdigest()}".encode())
        assert "cut short" not in client.output()
    finally:
        fake.close()
