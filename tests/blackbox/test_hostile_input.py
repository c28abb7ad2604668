"""Hostile requests, bodies and WebSocket frames on the main port: each gets its
refusal (status or close code), and afterwards the server still serves and a
connected tunnel still relays."""
import base64
import json
import os
import socket
import struct
import time

import pytest

from conftest import add_tunnel
from tunnel_client import echo_handler

CODE = "HS12TL34"
TOKEN = "hostile-input-token"
SPARE_CODE = "HS56TL78"
SPARE_TOKEN = "hostile-spare-token"
BODY_CAP = 65536


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """One server and one echoing tunnel shared by every case: a case that
    kills the process or wedges the tunnel fails every case after it."""
    import conftest
    from tunnel_client import TunnelClient

    tmp = tmp_path_factory.mktemp("hostile")
    env = dict(os.environ)
    tcp_start = conftest.free_range(4)
    http_start = conftest.free_range(4)
    env.update(
        {
            "DB_PATH": str(tmp / "data" / "tunnel.db"),
            "SERVER_PORT": str(conftest.free_port()),
            "SUBDOMAIN_PORT": str(conftest.free_port()),
            "TCP_PORT_START": str(tcp_start),
            "TCP_PORT_END": str(tcp_start + 3),
            "HTTP_PORT_START": str(http_start),
            "HTTP_PORT_END": str(http_start + 3),
            "TUNNEL_SECRET_KEY_FILE": str(tmp / "secret.key"),
            "MAX_REQUEST_BODY": str(BODY_CAP),
        }
    )
    srv = conftest.ServerProcess(env, cwd=tmp)
    srv.wait_listening()
    add_tunnel(env["DB_PATH"], CODE, TOKEN)
    add_tunnel(env["DB_PATH"], SPARE_CODE, SPARE_TOKEN)
    client = TunnelClient(f"ws://127.0.0.1:{srv.port}", TOKEN, on_request=echo_handler).connect()
    client.wait_type("connected")
    yield srv, client
    client.shutdown()
    srv.kill()


def exchange(port, data, timeout=10):
    """Sends raw bytes, returns everything the server answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    return got


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def json_body(answer):
    return json.loads(answer.partition(b"\r\n\r\n")[2])


def assert_still_serving(srv, client):
    assert srv.proc.poll() is None, "server process ended:\n" + srv.output()
    answer = exchange(srv.port, b"GET /api/auth/check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert status_of(answer) == 200
    relayed = exchange(
        srv.port, f"GET /{CODE}/still-there HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    )
    assert status_of(relayed) == 200
    assert json_body(relayed)["url"] == "/still-there"


def big(n):
    return "v" * n


HTTP_CASES = [
    # (name, raw request, expected status)
    ("header value 70 KB", f"GET / HTTP/1.1\r\nHost: x\r\nX-A: {big(70_000)}\r\n\r\n", 431),
    ("header value 70 KB on a relayed path",
     f"GET /{CODE}/x HTTP/1.1\r\nHost: x\r\nX-A: {big(70_000)}\r\n\r\n", 431),
    ("header block of 200 KB",
     "GET / HTTP/1.1\r\nHost: x\r\n" + "".join(f"X-{i}: {big(1000)}\r\n" for i in range(200)) + "\r\n", 431),
    ("host 70 KB", f"GET / HTTP/1.1\r\nHost: {big(70_000)}\r\n\r\n", 431),
    ("cookie 70 KB on the API",
     f"GET /api/auth/check HTTP/1.1\r\nHost: x\r\nCookie: tunnel_admin={big(70_000)}\r\n\r\n", 431),
    ("admin token 70 KB", f"GET /api/tunnels HTTP/1.1\r\nHost: x\r\nX-Admin-Token: {big(70_000)}\r\n\r\n", 431),
    ("huge declared body on login",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n{", 413),
    ("huge declared body on a relayed path",
     f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n", 413),
    ("relayed body over the cap",
     f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nContent-Length: {BODY_CAP + 1}\r\n\r\n" + "b" * (BODY_CAP + 1), 413),
    ("chunked relayed body over the cap",
     f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     + "".join(f"{8192:x}\r\n{'c' * 8192}\r\n" for _ in range(9)) + "0\r\n\r\n", 413),
    ("API body over 1 MiB",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413),
    ("negative length", "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\nabc", 400),
    ("length and chunked",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     400),
    ("chunked and length",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     400),
    ("differing lengths",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400),
    ("unknown transfer coding",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400),
    ("broken chunk size",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400),
    # A chunk's size line and the trailer fields after the last chunk are
    # held whole until they end: beyond 64 KiB they are refused like a head,
    # without waiting for the end (the last one has none).
    ("trailer field 70 KB",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     f"3\r\nabc\r\n0\r\nX-T: {big(70_000)}\r\n\r\n", 431),
    ("trailer field 70 KB on a relayed path",
     f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     f"3\r\nabc\r\n0\r\nX-T: {big(70_000)}\r\n\r\n", 431),
    ("chunk extension 70 KB",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     f"3;{big(70_000)}\r\nabc\r\n0\r\n\r\n", 431),
    ("trailer without end",
     "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     f"3\r\nabc\r\n0\r\nX-T: {big(300_000)}", 431),
    ("NUL in the method", "G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("field without colon", "GET / HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", 400),
    ("HTTP/0.9 line", "GET /\r\n\r\n", 400),
    ("HTTP/2.0 line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505),
    ("HTTP/0.9 version", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505),
]

# Not refusals of the reader: answers a handler gives, which must be given
# rather than end in a dropped connection.
HANDLER_CASES = [
    # A path that fits in the head but whose escaped redirect target (three
    # bytes for each raw one) would not fit in a header field.
    ("redirect target too long", "GET /a/../" + "\xe9" * 22_000 + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 414),
]


@pytest.mark.parametrize("name,raw,expected", HANDLER_CASES, ids=[c[0] for c in HANDLER_CASES])
def test_oversized_answers_are_refused_cleanly(world, name, raw, expected):
    srv, client = world
    answer = exchange(srv.port, raw.encode("latin-1"))
    assert status_of(answer) == expected, answer[:300]
    assert_still_serving(srv, client)


@pytest.mark.parametrize("name,raw,expected", HTTP_CASES, ids=[c[0] for c in HTTP_CASES])
def test_hostile_request_is_refused_and_server_lives(world, name, raw, expected):
    srv, client = world
    answer = exchange(srv.port, raw.encode("latin-1"))
    assert status_of(answer) == expected, answer[:300]
    body = json_body(answer)
    assert set(body) == {"error", "message"} and body["error"] and body["message"]
    if expected == 413:
        limit = 1048576 if "/api/" in raw.split("\r\n", 1)[0] else BODY_CAP
        assert body["message"] == f"request body is larger than {limit} bytes"
    head = answer.partition(b"\r\n\r\n")[0].lower()
    assert b"connection: close" in head
    assert_still_serving(srv, client)


def test_bodies_up_to_the_cap_pass_on_a_server_with_a_large_cap(start_server, clients):
    """A relayed body of several MiB (above any library default) is accepted
    when the configured cap allows it."""
    srv = start_server(MAX_REQUEST_BODY=8 << 20)
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    c = clients(srv, TOKEN, on_request=echo_handler).connect()
    c.wait_type("connected")
    body = os.urandom(3 << 20)
    head = f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n"
    answer = exchange(srv.port, head.encode() + body)
    assert status_of(answer) == 200
    assert json_body(answer)["body"].encode("latin-1") == body


def test_limits_leave_legitimate_requests_alone(world):
    """Just below each limit a request is relayed whole."""
    srv, client = world
    body = b"u" * BODY_CAP
    head = f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nX-Big: {big(60_000)}\r\nConnection: close\r\n"
    answer = exchange(srv.port, (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
    assert status_of(answer) == 200
    got = json_body(answer)
    assert len(got["body"]) == BODY_CAP and got["headers"]["X-Big"] == big(60_000)
    chunked = (
        f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        + "".join(f"{4096:x}\r\n{'k' * 4096}\r\n" for _ in range(16))
        + "0\r\n\r\n"
    )
    answer = exchange(srv.port, chunked.encode())
    assert status_of(answer) == 200 and len(json_body(answer)["body"]) == BODY_CAP


def ws_handshake(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(
        (
            f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def frame_header(opcode, length, fin=True, rsv=0, masked=True):
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    mask_bit = 0x80 if masked else 0
    if length < 126:
        out = struct.pack("!BB", first, mask_bit | length)
    elif length < 65536:
        out = struct.pack("!BBH", first, mask_bit | 126, length)
    else:
        out = struct.pack("!BBQ", first, mask_bit | 127, length)
    return out + (b"\x00\x00\x00\x00" if masked else b"")


def close_code_after(s, data):
    """Sends `data` and returns the code of the server's close frame."""
    s.sendall(data)
    got = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
        # Skip whole frames until a close frame (opcode 8) is found.
        while len(got) >= 2:
            opcode, n = got[0] & 0x0F, got[1] & 0x7F
            offset = 2
            if n == 126:
                if len(got) < 4:
                    break
                n, offset = struct.unpack("!H", got[2:4])[0], 4
            elif n == 127:
                if len(got) < 10:
                    break
                n, offset = struct.unpack("!Q", got[2:10])[0], 10
            if len(got) < offset + n:
                break
            payload = got[offset : offset + n]
            if opcode == 8:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            got = got[offset + n :]
    return None


BROKE_PROTOCOL = f"Tunnel {SPARE_CODE}: dropped, the client broke the WebSocket protocol ("

WS_CASES = [
    # (name, endpoint, frame bytes, close code)
    ("control channel message over its limit", f"/ws?key={SPARE_TOKEN}", frame_header(1, (64 << 20) + 1), 1009),
    ("visitor message over its limit", f"/connect?key={TOKEN}", frame_header(2, (16 << 20) + 1), 1009),
    ("control channel unmasked frame", f"/ws?key={SPARE_TOKEN}", frame_header(1, 2, masked=False) + b"{}", 1002),
    ("visitor reserved bits", f"/connect?key={TOKEN}", frame_header(1, 2, rsv=4) + b"{}", 1002),
    ("visitor unknown opcode", f"/connect?key={TOKEN}", frame_header(3, 0), 1002),
    ("control channel fragmented ping", f"/ws?key={SPARE_TOKEN}", frame_header(9, 0, fin=False), 1002),
]


@pytest.mark.parametrize("name,path,data,code", WS_CASES, ids=[c[0] for c in WS_CASES])
def test_hostile_websocket_frame_closes_that_connection_only(world, name, path, data, code):
    srv, client = world
    logged_before = srv.output().count(BROKE_PROTOCOL)
    s = ws_handshake(srv.port, path)
    try:
        assert close_code_after(s, data) == code
    finally:
        s.close()
    if path.startswith("/ws"):
        # The operator learns why the tunnel dropped, not just that it did.
        deadline = time.monotonic() + 5
        while srv.output().count(BROKE_PROTOCOL) == logged_before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert srv.output().count(BROKE_PROTOCOL) == logged_before + 1, srv.output()[-2000:]
    assert_still_serving(srv, client)
