"""A visitor stream's first bytes with its request (docs/flow-control.md,
"Stream data with its open"): a visitor that asks on /connect may put what
its caller has sent so far into connect_request; the server passes it on
right behind the tcp_open to a tunnel client that takes early data, or
right after the client's confirmation to one that does not, and ignores it
from a visitor that did not ask. Where both hops take early data, the
visitor hears connect_pending and may send on before the confirmation.
moleway connect does all of it when the server agreed."""
import base64
import json
import os
import signal
import socket
import time
from contextlib import contextmanager

import pytest

from conftest import add_tunnel
from hostile_peers import FakeTunnelServer
from tcp_services import EchoServer, recv_exactly
from test_moleway import moleway, publish  # noqa: F401
from tunnel_client import frame
from visitor_client import VisitorClient

CODE = "VEARLY12"
KEY = "visitor-early-key"
WINDOW = 1 << 20
MOST = 16 * 1024  # what a request may carry


@pytest.fixture
def visitors():
    made = []

    def make(srv, bodies=None):
        v = VisitorClient(f"ws://127.0.0.1:{srv.port}", KEY, bodies=bodies)
        made.append(v)
        v.connect()
        v.wait_type("connect_welcome")
        return v

    yield make
    for v in made:
        v.shutdown()


def tunnel(start_server, clients, early, flow=WINDOW):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    client = clients(srv, KEY, flow_window=flow, binary_bodies="binary, early" if early else True).connect()
    client.wait_type("connected")
    return srv, client


@pytest.mark.parametrize("asked, agreed", [
    (None, None),
    ("early", "early"),
    ("EARLY , unknown", "early"),
    ("binary, charset", None),  # tokens of the tunnel channel only
    ("binary, charset, early", "early"),
    ("wsframes, early", "early"),  # public WebSocket sessions are the tunnel channel's
    ("requestframes, early", "early"),  # and so are request bodies
    ("bigframes, early", "early"),  # and the server's frames of range-port streams
    ("HalfClose, binary", "halfclose"),
    ("halfclose, early", "early, halfclose"),
])
def test_only_the_stream_tokens_are_agreed_on_a_visitor_channel(start_server, clients, visitors, asked, agreed):
    srv, _ = tunnel(start_server, clients, early=True)
    assert visitors(srv, bodies=asked).server_bodies == agreed


@pytest.mark.parametrize("flow", [None, WINDOW], ids=["base protocol", "flow control"])
@pytest.mark.parametrize("early", [False, True], ids=["client takes no early data", "client takes early data"])
def test_the_first_bytes_reach_the_tunnel_once_and_first(start_server, clients, visitors, early, flow):
    srv, client = tunnel(start_server, clients, early, flow)
    v = visitors(srv, bodies="early")
    first = b"GET / HTTP/1.1\r\n\r\n" + os.urandom(MOST - 18)
    v.request(22, tunnel_code=CODE, req_seq="s1", early=first)
    sid = client.wait_type("tcp_open")["stream_id"]
    if early:
        client.wait_for(lambda m: "binary" in m, what="the first bytes behind the open")
        assert client.frames(sid) == [first]
    else:
        time.sleep(1.0)
        assert client.frames(sid) == [], "stream data before tcp_opened to a client that did not ask for it"
    assert v.of_type("connect_ready") == []

    client.send({"type": "tcp_opened", "stream_id": sid})
    ready = v.wait_type("connect_ready", req_seq="s1")
    assert ready["stream_id"] == sid
    v.send_frame(sid, b"and then more")
    client.wait_for(lambda m: client.frames(sid) == [first, b"and then more"], what="every byte once, in order")
    client.send_binary(frame(sid, b"answer"))
    assert v.wait_bytes(sid, 6) == b"answer"


def test_a_visitor_that_did_not_ask_has_its_early_bytes_ignored(start_server, clients, visitors):
    srv, client = tunnel(start_server, clients, early=True)
    v = visitors(srv)
    v.request(22, tunnel_code=CODE, req_seq="s1", early=b"not agreed")
    sid = client.wait_type("tcp_open")["stream_id"]
    client.send({"type": "tcp_opened", "stream_id": sid})
    v.wait_type("connect_ready", req_seq="s1")
    v.send_frame(sid, b"the stream's data")
    client.wait_for(lambda m: client.frames(sid) != [], what="the stream's data")
    assert client.frames(sid) == [b"the stream's data"]


@pytest.mark.parametrize("early_b64, message", [
    ("not base64!", "early_b64 is not base64"),
    (base64.b64encode(b"x" * (MOST + 1)).decode(), f"early_b64 holds more than {MOST} bytes"),
    (base64.b64encode(os.urandom(1 << 20)).decode(), f"early_b64 holds more than {MOST} bytes"),
], ids=["not base64", "too many bytes", "far too many bytes"])
def test_early_bytes_that_cannot_be_taken_refuse_the_request(start_server, clients, visitors, early_b64, message):
    srv, client = tunnel(start_server, clients, early=True)
    v = visitors(srv, bodies="early")
    v.send({"type": "connect_request", "port": 22, "tunnel_code": CODE, "req_seq": "bad", "early_b64": early_b64})
    assert v.wait_type("connect_error", req_seq="bad") == {"type": "connect_error", "message": message,
                                                           "req_seq": "bad"}
    # The visitor channel goes on.
    v.request(22, tunnel_code=CODE, req_seq="good", early=b"fine")
    sid = client.wait_type("tcp_open")["stream_id"]
    assert [m["stream_id"] for m in client.of_type("tcp_open")] == [sid]


def frames_are(client, sid, want):
    return b"".join(client.frames(sid)) == want


@pytest.mark.parametrize("visitor_early, tunnel_early", [(True, True), (True, False), (False, True)],
                         ids=["both agreed", "tunnel client takes no early data", "visitor did not ask"])
def test_a_visitor_that_agreed_may_send_while_the_stream_is_being_opened(start_server, clients, visitors,
                                                                      visitor_early, tunnel_early):
    """Where both hops take early data, the visitor learns the stream's id
    with connect_pending as soon as the tunnel client was asked to open it,
    and what it sends then reaches the tunnel client before the
    confirmation; anywhere else nothing changes."""
    srv, client = tunnel(start_server, clients, tunnel_early)
    v = visitors(srv, bodies="early" if visitor_early else None)
    v.request(22, tunnel_code=CODE, req_seq="p1")
    sid = client.wait_type("tcp_open")["stream_id"]
    if visitor_early and tunnel_early:
        pending = v.wait_type("connect_pending", req_seq="p1")
        assert pending == {"type": "connect_pending", "stream_id": sid, "port": 22, "req_seq": "p1"}
        v.send_frame(sid, b"sent while opening;")
        client.wait_for(lambda m: frames_are(client, sid, b"sent while opening;"), what="bytes before tcp_opened")
    else:
        time.sleep(0.5)
        assert not v.of_type("connect_pending")
    assert not v.of_type("connect_ready")
    client.send({"type": "tcp_opened", "stream_id": sid})
    assert v.wait_type("connect_ready", req_seq="p1")["stream_id"] == sid
    v.send_frame(sid, b" then more")
    want = (b"sent while opening;" if visitor_early and tunnel_early else b"") + b" then more"
    client.wait_for(lambda m: frames_are(client, sid, want), what="every byte once, in order")
    client.send_binary(frame(sid, b"answer"))
    assert v.wait_bytes(sid, 6) == b"answer"


def test_before_the_confirmation_no_frame_overtakes_one_that_did_not_fit(start_server, clients, visitors):
    """The first bytes and what follows before the confirmation share the
    smallest window; a frame beyond it waits for the confirmation, and so
    does every later one, however small."""
    srv, client = tunnel(start_server, clients, early=True)
    v = visitors(srv, bodies="early")
    first = os.urandom(10_000)
    v.request(22, tunnel_code=CODE, req_seq="p1", early=first)
    sid = client.wait_type("tcp_open")["stream_id"]
    v.wait_type("connect_pending", req_seq="p1")
    fits, too_big, small = os.urandom(4000), os.urandom(4000), b"tiny"
    for payload in (fits, too_big, small):
        v.send_frame(sid, payload)
    client.wait_for(lambda m: frames_are(client, sid, first + fits), what="what fits before tcp_opened")
    time.sleep(0.5)
    assert frames_are(client, sid, first + fits), "a frame beyond the room, or one after it, before tcp_opened"
    client.send({"type": "tcp_opened", "stream_id": sid})
    client.wait_for(lambda m: frames_are(client, sid, first + fits + too_big + small), what="the rest, in order")


@pytest.mark.parametrize("how", ["visitor closes", "tunnel client refuses"])
def test_a_stream_that_ends_before_its_confirmation_after_connect_pending(start_server, clients, visitors, how):
    """The visitor's close waits for the confirmation before the tunnel
    client hears it, after the bytes sent meanwhile; a refusal reaches the
    visitor at once as connect_close."""
    srv, client = tunnel(start_server, clients, early=True)
    v = visitors(srv, bodies="early")
    v.request(22, tunnel_code=CODE, req_seq="p1")
    sid = client.wait_type("tcp_open")["stream_id"]
    v.wait_type("connect_pending", req_seq="p1")
    v.send_frame(sid, b"last words")
    client.wait_for(lambda m: frames_are(client, sid, b"last words"), what="the bytes before tcp_opened")
    if how == "visitor closes":
        v.close_stream(sid)
        time.sleep(0.5)
        assert not client.of_type("tcp_close"), "the close before the stream was confirmed"
        client.send({"type": "tcp_opened", "stream_id": sid})
        client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, what="tcp_close")
        assert frames_are(client, sid, b"last words")
    else:
        client.send({"type": "tcp_close", "stream_id": sid})
        v.wait_type("connect_close", stream_id=sid, timeout=5)


@pytest.mark.parametrize("visitor_early", [False, True], ids=["base protocol", "connect_pending"])
def test_a_refused_stream_is_answered_at_once_and_never_ready(start_server, clients, visitors, visitor_early):
    """The tunnel client's tcp_close instead of its confirmation (its
    service is down): the visitor gets connect_error now, not at the time
    limit, and no connect_ready for the closed stream."""
    srv, client = tunnel(start_server, clients, early=True)
    v = visitors(srv, bodies="early" if visitor_early else None)
    v.request(22, tunnel_code=CODE, req_seq="r1")
    sid = client.wait_type("tcp_open")["stream_id"]
    started = time.monotonic()
    client.send({"type": "tcp_close", "stream_id": sid})
    error = v.wait_type("connect_error", req_seq="r1", timeout=5)
    assert time.monotonic() - started < 5
    assert error == {"type": "connect_error", "req_seq": "r1", "stream_id": sid,
                     "message": "connection timeout - local service may not be available on port 22"}
    time.sleep(0.5)
    assert not v.of_type("connect_ready")
    # The client closed the stream itself: nothing more is said to it.
    assert not client.of_type("tcp_close")


# ----- moleway connect

@contextmanager
def stopped(proc):
    """Holds a process still: a caller connecting meanwhile is taken in by
    the kernel, and whatever it sends is there before the process looks."""
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(proc.pid, signal.SIGCONT)


def caller_with_bytes_ready(proc, port, data):
    with stopped(proc):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(data)
        time.sleep(0.2)
    return sock


def next_request(conn):
    while True:
        raw = conn.next_message(10)
        if isinstance(raw, str) and json.loads(raw).get("type") == "connect_request":
            return json.loads(raw)


@pytest.mark.parametrize("agrees", [False, True], ids=["server does not agree", "server agrees"])
def test_moleway_connect_sends_what_its_caller_sent_only_when_agreed(moleway, agrees):
    fake = FakeTunnelServer(bodies="early" if agrees else None)
    try:
        visitor = moleway("connect", f"{CODE}:22", "--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY)
        listen = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
        conn = fake.next_connection()
        assert conn.ws.request_headers.get("X-Tunnel-Bodies") == "early, halfclose"
        sock = caller_with_bytes_ready(visitor.proc, listen, b"hello, service")
        request = next_request(conn)
        if agrees:
            assert base64.b64decode(request["early_b64"]) == b"hello, service"
        else:
            assert "early_b64" not in request
        conn.send({"type": "connect_ready", "stream_id": "v0000001", "port": 22, "req_seq": request["req_seq"]})
        sock.sendall(b" and more")
        got = b""
        while True:
            raw = conn.next_message(10)
            if isinstance(raw, bytes) and raw[1:1 + raw[0]] == b"v0000001":
                got += raw[1 + raw[0]:]
                if len(got) >= len(b" and more") + (0 if agrees else len(b"hello, service")):
                    break
        assert got == (b" and more" if agrees else b"hello, service and more")
        sock.close()
    finally:
        fake.close()


def test_moleway_connect_to_moleway_publish_carries_the_first_bytes(start_server, moleway):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    with EchoServer() as echo:
        publish(moleway, srv, "--tcp", f"{echo.port}:echo", key=KEY)
        visitor = moleway("connect", f"{CODE}:{echo.port}", "--server", f"ws://127.0.0.1:{srv.port}", "--key", KEY)
        listen = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
        visitor.wait_for_line(r"Connected to the server\.")
        for round_ in range(3):
            first = f"round {round_}: first bytes;".encode() + os.urandom(3000)
            sock = caller_with_bytes_ready(visitor.proc, listen, first)
            sock.sendall(b"then the rest")
            assert recv_exactly(sock, len(first) + 13) == first + b"then the rest"
            sock.close()


def test_moleway_connect_over_stdio_sends_what_is_waiting_on_its_input(moleway):
    """As ssh's ProxyCommand: the client's banner is on standard input by
    the time the stream is asked for, and goes with the request."""
    fake = FakeTunnelServer(bodies="early")
    try:
        visitor = moleway("connect", f"{CODE}:22", "--stdio", "--server", f"ws://127.0.0.1:{fake.port}",
                          "--key", KEY, stdio=True)
        visitor.proc.stdin.write(b"SSH-2.0-caller\r\n")
        visitor.proc.stdin.flush()
        conn = fake.next_connection()
        request = next_request(conn)
        assert base64.b64decode(request["early_b64"]) == b"SSH-2.0-caller\r\n"
        conn.send({"type": "connect_ready", "stream_id": "v0000001", "port": 22, "req_seq": request["req_seq"]})
        conn.send(frame("v0000001", b"SSH-2.0-service\r\n"))
        assert visitor.proc.stdout.read(17) == b"SSH-2.0-service\r\n"
        visitor.proc.stdin.write(b"more")
        visitor.proc.stdin.flush()
        while True:
            raw = conn.next_message(10)
            if isinstance(raw, bytes):
                assert raw == frame("v0000001", b"more"), "the banner again, or bytes lost"
                break
        visitor.proc.stdin.close()
        assert visitor.wait_exit() == 0
    finally:
        fake.close()


def test_moleway_connect_sends_on_while_the_far_side_connects(start_server, clients, moleway):
    """A caller whose request comes after moleway connect asked for the
    stream: with connect_pending its bytes reach the tunnel client before
    it confirms, and the stream then runs as any other."""
    srv, client = tunnel(start_server, clients, early=True)
    visitor = moleway("connect", f"{CODE}:22", "--server", f"ws://127.0.0.1:{srv.port}", "--key", KEY)
    listen = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
    visitor.wait_for_line(r"Connected to the server\.")
    with socket.create_connection(("127.0.0.1", listen), timeout=10) as sock:
        sid = client.wait_type("tcp_open")["stream_id"]
        sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
        client.wait_for(lambda m: frames_are(client, sid, b"GET / HTTP/1.1\r\n\r\n"), what="the request before tcp_opened")
        client.send({"type": "tcp_opened", "stream_id": sid})
        client.send_binary(frame(sid, b"HTTP/1.1 204 No Content\r\n\r\n"))
        assert recv_exactly(sock, 27) == b"HTTP/1.1 204 No Content\r\n\r\n"
        sock.sendall(b"more")
        client.wait_for(lambda m: frames_are(client, sid, b"GET / HTTP/1.1\r\n\r\nmore"), what="what follows")
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, what="tcp_close")
    assert "not carried" not in visitor.output()


@pytest.mark.parametrize("answer", ["connect_error", "connect_ready"])
def test_moleway_connect_starts_the_stream_at_connect_pending_and_keeps_to_the_answer(moleway, answer):
    """Against a stand-in server: after connect_pending the caller's bytes go
    as frames of the named stream at once; connect_ready then only confirms
    it, and connect_error ends it, closing the caller's connection, with the
    server's reason in the log."""
    fake = FakeTunnelServer(bodies="early")
    try:
        visitor = moleway("connect", f"{CODE}:22", "--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY)
        listen = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
        conn = fake.next_connection()
        with socket.create_connection(("127.0.0.1", listen), timeout=10) as sock:
            request = next_request(conn)
            conn.send({"type": "connect_pending", "stream_id": "v0000001", "port": 22,
                       "req_seq": request["req_seq"]})
            sock.sendall(b"while pending")
            got = b""
            while got != b"while pending":
                raw = conn.next_message(10)
                if isinstance(raw, bytes) and raw[1:1 + raw[0]] == b"v0000001":
                    got += raw[1 + raw[0]:]
            conn.send({"type": answer, "stream_id": "v0000001", "port": 22, "req_seq": request["req_seq"],
                       "message": "connection timeout - local service may not be available on port 22"})
            sock.settimeout(10)
            if answer == "connect_error":
                assert sock.recv(100) == b"", "the caller's connection stays open after connect_error"
                visitor.wait_for_line(r"not carried to .*: connection timeout - local service may not be available")
            else:
                conn.send(frame("v0000001", b"answer"))
                assert recv_exactly(sock, 6) == b"answer"
                assert "not carried" not in visitor.output()
    finally:
        fake.close()
