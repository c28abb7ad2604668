"""moleway facing peers that misbehave: a local web app whose answers are
broken, and a server whose messages are. Whatever arrives, the answer
concerned fails or is cut, moleway keeps running, and the next well-formed
request is served as usual."""
import base64
import json
import socket
import struct
import time

import pytest
import requests

from conftest import add_tunnel
from hostile_peers import FakeTunnelServer, RawHttpApp
from tcp_services import recv_exactly, wait_closed
from test_moleway import CODE, KEY, moleway, online, publish  # noqa: F401 (moleway: the fixture)

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"


def b64(data):
    return base64.b64encode(data).decode()


def hold_open(head):
    """An answer that sends `head` and then keeps the connection open."""

    def answer(conn, body):
        conn.sendall(head)
        return "hold"

    return answer


def length_of_body(conn, body):
    text = str(len(body)).encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))


def assert_unharmed(client):
    """moleway runs on, and no task of it ended on an exception (the bounds,
    not the last-resort catch, must have dealt with the input)."""
    assert client.proc.poll() is None, client.output()
    assert "unexpected error" not in client.output(), client.output()


# ----- A local web app whose answers are broken, behind the real server.

# What the public caller gets: ("status", code) for an error answer made by
# moleway, ("cut", body) for an answer that began and ended early with what
# arrived before the fault.
BROKEN_ANSWERS = [
    ("header-value-of-70KB",
     b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 70_000 + b"\r\nContent-Length: 2\r\n\r\nok", ("status", 502)),
    ("header-block-of-200KB",
     b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-H%d: %s\r\n" % (i, b"b" * 1000) for i in range(200))
     + b"Content-Length: 2\r\n\r\nok", ("status", 502)),
    ("huge-declared-length-then-close",
     b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nshort", ("cut", b"short")),
    ("chunk-size-not-hex",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", ("cut", b"hello")),
    ("chunk-size-beyond-64-bits",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1ffffffffffffffff\r\n", ("cut", b"hi")),
    # The size line never ends while the app holds the connection open: the
    # answer must end without waiting for the app.
    ("endless-chunk-size-line",
     hold_open(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n5;" + b"e" * 300_000), ("cut", b"hi")),
    ("compressed-answer-cut-short",
     b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 60000000\r\n\r\nshort", ("status", 502)),
    ("garbage-instead-of-a-status-line", b"SSH-2.0-OpenSSH_9.2\r\n\r\n", ("status", 502)),
    ("status-line-only-then-close", b"HTTP/1.1 200 OK\r\n", ("status", 502)),
]


@pytest.mark.parametrize("answer, expect", [c[1:] for c in BROKEN_ANSWERS], ids=[c[0] for c in BROKEN_ANSWERS])
def test_broken_answer_of_the_local_app_fails_only_that_request(start_server, moleway, answer, expect):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    app = RawHttpApp({"/broken": answer, "/ok": OK})
    try:
        client = publish(moleway, srv, "--local", app.port)
        online(client)
        r = requests.get(f"{srv.base}/{CODE}/broken", timeout=15)
        kind, value = expect
        if kind == "status":
            assert r.status_code == value, r.text
            assert r.text.startswith("moleway: ")
        else:
            assert (r.status_code, r.content) == (200, value)
        assert app.paths.count("/broken") == 1  # not sent again after the failure

        r = requests.get(f"{srv.base}/{CODE}/ok", timeout=15)
        assert (r.status_code, r.content) == (200, b"ok")
        assert_unharmed(client)
    finally:
        app.close()


def test_bytes_beyond_a_declared_length_are_not_taken_for_the_next_answer(start_server, moleway):
    # Large enough to be streamed; the extra bytes look like an answer of
    # their own, and the app keeps the connection open as if to reuse it.
    body = bytes(range(256)) * 1200
    stray = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    app = RawHttpApp({"/long": hold_open(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s%s" % (len(body), body, stray)),
                      "/ok": OK})
    try:
        client = publish(moleway, srv, "--local", app.port)
        online(client)
        for _ in range(3):
            r = requests.get(f"{srv.base}/{CODE}/long", timeout=15)
            assert (r.status_code, r.content) == (200, body)
            r = requests.get(f"{srv.base}/{CODE}/ok", timeout=15)
            assert (r.status_code, r.content) == (200, b"ok")
        assert_unharmed(client)
    finally:
        app.close()


# ----- A server whose messages are broken.

def request(request_id, url="/ok", **members):
    return {"type": "request", "id": request_id, "url": url, **members}


def huge_frame_header(size):
    """The head of an unmasked text frame of `size` bytes, as a server sends."""
    return b"\x81\x7f" + struct.pack("!Q", size)


LARGE_BODY = 30 * 1024 * 1024  # more than a WebSocket library's usual 16 MiB message limit

# What is sent first, and the answer expected for one of those messages
# (request id, status, body or None), if any. Text goes as str, JSON as
# dict, data frames as bytes; ("raw", bytes) is written past the framing.
SERVER_MESSAGES = [
    ("text-that-is-not-JSON", ["this is not JSON {", "", "\u0000\u00ff", "{\"type\": \"request\""], None),
    ("JSON-that-is-not-an-object", ["[1, 2, 3]", "\"request\"", "null", "1e999", "{\"type\": 1e999}"], None),
    ("request-members-of-wrong-types",
     [{"type": "request", "id": 7, "method": [], "url": {}, "headers": "x", "body": 5},
      {"type": "request", "id": "typed", "method": 5, "url": ["/"], "headers": {"X-A": 1, "X-B": None},
       "body": {"x": 1}}],
     ("typed", 200, b"ok")),
    ("request-header-value-of-70KB", [request("big", headers={"X-Big": "a" * 70_000})], ("big", 431, None)),
    ("request-header-name-of-70KB", [request("big", headers={"N" * 70_000: "1"})], ("big", 431, None)),
    ("request-header-with-a-line-break", [request("crlf", headers={"X-A": "1\r\nX-Injected: 1"})],
     ("crlf", 400, None)),
    ("request-target-with-a-line-break", [request("crlf", url="/ok HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /")],
     ("crlf", 400, None)),
    ("request-method-with-a-blank", [request("method", method="GET /ok HTTP/1.1\r\n")], ("method", 400, None)),
    ("TRACE-with-a-body", [request("trace", method="TRACE", body=b64(b"x"))], ("trace", 400, None)),
    ("request-body-not-base64", [request("b64", url="/len", method="POST", body="aGVsbG8=%%%%")],
     ("b64", 200, b"5")),
    ("stream-id-longer-than-a-frame-holds", [{"type": "tcp_open", "stream_id": "s" * 300, "local_port": "APP"}],
     None),
    ("stream-messages-of-wrong-shape",
     [{"type": "tcp_open"}, {"type": "tcp_open", "stream_id": "x", "local_port": "80"},
      {"type": "tcp_open", "stream_id": "y", "local_port": 1e300}, {"type": "tcp_close", "stream_id": 5},
      {"type": "connected", "tunnel_code": 5, "public_url": []},
      {"type": "tcp_registered", "services": "x"},
      {"type": "tcp_registered", "services": [1, {"public_port": "x"}, {"public_port": 1e300, "local_port": -1}]}],
     None),
    ("data-frames-with-broken-headers",
     [b"", b"\x05", b"\x05ab", b"\xff" + b"x" * 10, b"\x03abc", b"\x03abcpayload for no stream"], None),
    ("largest-request-there-is", [request("large", url="/len", method="POST", body=b64(b"L" * LARGE_BODY))],
     ("large", 200, str(LARGE_BODY).encode())),
]


@pytest.mark.parametrize("messages, expect", [c[1:] for c in SERVER_MESSAGES], ids=[c[0] for c in SERVER_MESSAGES])
def test_broken_server_message_is_ignored_or_refused(moleway, messages, expect):
    app = RawHttpApp({"/ok": OK, "/": OK, "/len": length_of_body})
    fake = FakeTunnelServer()
    try:
        client = moleway("--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY, "--local", app.port,
                         "--allow-port", app.port)
        conn = fake.next_connection()
        assert conn.path.startswith("/ws?key=")
        for m in messages:
            if isinstance(m, dict) and m.get("local_port") == "APP":
                m = {**m, "local_port": app.port}
            conn.send(m, timeout=30)
        if expect is not None:
            request_id, status, body = expect
            got_status, got_body = conn.reply_to(request_id, timeout=30)
            assert got_status == status, got_body[:300]
            if body is not None:
                assert got_body == body
            else:
                assert got_body.startswith(b"moleway: ")
        # The app sees well-formed requests only.
        assert all(p in ("/ok", "/", "/len") for p in app.paths), app.paths

        conn.send(request("after"))
        assert conn.reply_to("after") == (200, b"ok")
        assert_unharmed(client)
    finally:
        fake.close()
        app.close()


@pytest.mark.parametrize("bodies, shape", [
    (None, "response_start"),
    ("binary", "response_start"),
    ("binary, charset", "response"),
], ids=["base protocol", "binary bodies only", "charset kept"])
def test_text_naming_its_charset_goes_whole_only_where_the_server_keeps_it(moleway, bodies, shape):
    """A whole answer loses its charset on a server of the base protocol, so
    moleway streams such text there; a server that agreed to keep it gets
    the answer whole, one message instead of three."""
    page = "héllo".encode()
    app = RawHttpApp({"/page": b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                               + str(len(page)).encode() + b"\r\n\r\n" + page})
    fake = FakeTunnelServer(bodies=bodies)
    try:
        moleway("--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY, "--local", app.port)
        conn = fake.next_connection()
        conn.send(request("p", url="/page"))
        assert conn.reply_to("p", timeout=30) == (200, page)
        assert conn.shapes["p"] == shape
    finally:
        fake.close()
        app.close()


def test_message_beyond_the_limit_ends_only_that_connection(moleway):
    app = RawHttpApp({"/ok": OK})
    fake = FakeTunnelServer()
    try:
        client = moleway("--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY, "--local", app.port)
        first = fake.next_connection()
        # Only the head of a 200 MiB message: moleway must refuse it from the
        # declared size instead of waiting for, or making room for, the rest.
        first.send_raw(huge_frame_header(200 * 1024 * 1024))
        assert first.closed.wait(10), "moleway kept a connection that announced a 200 MiB message"
        assert first.ws.close_code == 1009

        again = fake.next_connection()
        again.send(request("after"))
        assert again.reply_to("after") == (200, b"ok")
        client.wait_for_line(r"reconnecting in \d+\.\d s$")
        assert_unharmed(client)
    finally:
        fake.close()
        app.close()


# ----- 'moleway connect' against a server whose messages are broken.

def next_stream_request(conn, timeout=10.0):
    """The req_seq of the visitor's next connect_request."""
    while True:
        raw = conn.next_message(timeout)
        if isinstance(raw, str) and json.loads(raw).get("type") == "connect_request":
            return json.loads(raw)["req_seq"]


def open_stream(conn, listen, stream_id):
    """A local connection to the visitor, answered by the fake server as
    stream `stream_id`; the connected socket."""
    sock = socket.create_connection(("127.0.0.1", listen), timeout=10)
    seq = next_stream_request(conn)
    conn.send({"type": "connect_ready", "stream_id": stream_id, "port": 22, "req_seq": seq})
    return sock


def carries(conn, sock, stream_id):
    """True when bytes cross the stream both ways."""
    sid = stream_id.encode()
    conn.send(bytes([len(sid)]) + sid + b"from far")
    if recv_exactly(sock, 8) != b"from far":
        return False
    sock.sendall(b"from near")
    while True:
        raw = conn.next_message(10)
        if isinstance(raw, bytes):
            return raw == bytes([len(sid)]) + sid + b"from near"


VISITOR_MESSAGES = [
    ("text-that-is-not-JSON-or-of-wrong-shape",
     ["not JSON", "[1]", {"type": "connect_ready"}, {"type": "connect_ready", "stream_id": 5, "req_seq": []},
      {"type": "connect_error", "req_seq": 5, "message": {}}, {"type": "connect_close", "stream_id": None},
      {"type": "connect_welcome", "message": 1e300}]),
    ("data-frames-with-broken-headers", [b"", b"\x05", b"\x05ab", b"\xff" + b"x" * 10, b"\x03abcno such stream"]),
]


@pytest.mark.parametrize("messages", [c[1] for c in VISITOR_MESSAGES], ids=[c[0] for c in VISITOR_MESSAGES])
def test_visitor_ignores_broken_server_messages(moleway, messages):
    fake = FakeTunnelServer()
    try:
        visitor = moleway("connect", f"{CODE}:22", "--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY)
        listen = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
        conn = fake.next_connection()
        assert conn.path.startswith("/connect?key=")
        for m in messages:
            conn.send(m)
        with open_stream(conn, listen, "v0000001") as sock:
            assert carries(conn, sock, "v0000001")
        assert_unharmed(visitor)
    finally:
        fake.close()


@pytest.mark.parametrize("bad_id", ["v" * 300, "live"], ids=["longer-than-a-frame-holds", "of-a-live-stream"])
def test_visitor_refuses_a_stream_id_it_cannot_use(moleway, bad_id):
    fake = FakeTunnelServer()
    try:
        visitor = moleway("connect", f"{CODE}:22", "--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY)
        listen = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
        conn = fake.next_connection()
        live = open_stream(conn, listen, "live")
        assert carries(conn, live, "live")

        refused = open_stream(conn, listen, bad_id)
        assert wait_closed(refused), "the local connection of an unusable stream stayed open"
        visitor.wait_for_line(r"not carried to .*: the server named the stream with")

        # The stream already running under its id is untouched.
        assert carries(conn, live, "live")
        live.close()
        assert_unharmed(visitor)
    finally:
        fake.close()


# ----- A server that falls silent.

def test_silence_ends_the_connection_only_when_even_pings_go_unanswered(moleway):
    """A server with nothing to say stays connected past the 60 s limit as
    long as it answers moleway's pings; one that answers nothing at all for
    60 s is dropped (TCP alone would not notice), and moleway connects
    again."""
    app = RawHttpApp({"/ok": OK})
    fake = FakeTunnelServer()
    try:
        client = moleway("--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY, "--local", app.port)
        first = fake.next_connection()
        # The fake sends nothing of its own: only its answers to pings.
        time.sleep(70)
        assert not first.closed.is_set(), client.output()
        assert "Lost the connection" not in client.output()
        first.send(request("quiet"))
        assert first.reply_to("quiet") == (200, b"ok")

        # It stops reading: pings pile up unanswered, nothing else comes.
        mark = client.line_count()
        first.loop.call_soon_threadsafe(first.ws.transport.pause_reading)
        silent_since = time.monotonic()
        client.wait_for_line(r"Lost the connection to the server \(The socket was closed due to a timeout\); "
                             r"reconnecting in \d+\.\d s$", timeout=90, start=mark)
        # Not before the limit: the request above was heard just before.
        assert time.monotonic() - silent_since >= 55
        again = fake.next_connection()
        again.send(request("after"))
        assert again.reply_to("after") == (200, b"ok")
        assert_unharmed(client)
    finally:
        fake.close()
        app.close()
