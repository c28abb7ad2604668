"""Answer pieces as binary frames (docs/flow-control.md, "Binary bodies"):
only a client that asks gets the extension, its frames keep their place
among the JSON messages of an answer and arrive byte for byte, and a client
that did not ask cannot pass stream data off as an answer."""
import json
import os
import socket

import pytest
import requests

from conftest import add_tunnel
from tcp_services import read_until_closed
from tunnel_client import b64, frame

CODE = "BB12CD34"
TOKEN = "binary-bodies-token"
WINDOW = 1 << 20


@pytest.fixture
def srv(start_server):
    s = start_server(TUNNEL_FLOW_WINDOW=WINDOW)
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN)
    return s


def streaming_client(clients, srv, steps, only=None, **kwargs):
    """A client that answers requests (those for the path `only`, when given;
    others get a short whole answer) with response_start, then each step:
    bytes as a binary frame, ("json", bytes) as a response_chunk, or "drop"
    to cut its connection; then response_end."""
    def handler(client, msg):
        rid = msg["id"]
        if only is not None and msg["url"] != only:
            client.respond(rid, body=b"small", soon=True)
            return

        async def answer():
            await client.ws.send(json.dumps({"type": "response_start", "id": rid, "status_code": 200,
                                             "headers": {"Content-Type": "application/octet-stream"}}))
            for step in steps:
                if step == "drop":
                    client.ws.transport.abort()
                    return
                if isinstance(step, tuple):
                    await client.ws.send(json.dumps({"type": "response_chunk", "id": rid, "chunk_b64": b64(step[1])}))
                else:
                    await client.ws.send(frame(rid, step))
            await client.ws.send(json.dumps({"type": "response_end", "id": rid}))

        client._loop.create_task(answer())

    c = clients(srv, TOKEN, on_request=handler, **kwargs).connect()
    c.wait_type("connected")
    return c


@pytest.mark.parametrize("flow", [None, WINDOW], ids=["base protocol", "flow control"])
@pytest.mark.parametrize("asks", [False, True], ids=["not asked", "asked"])
def test_the_extension_is_answered_only_when_asked(srv, clients, flow, asks):
    c = clients(srv, TOKEN, flow_window=flow, binary_bodies=asks).connect()
    c.wait_type("connected")
    assert c.server_bodies == ("binary" if asks else None)


@pytest.mark.parametrize("asked, agreed", [
    ("binary, charset", "binary, charset"),
    ("CHARSET", "charset"),
    ("charset, other, binary", "binary, charset"),
    ("other", None),
    ("EARLY", "early"),
    ("early, other, binary", "binary, early"),
    ("early,charset,binary", "binary, charset, early"),
    ("HALFCLOSE", "halfclose"),
    ("halfclose, early, binary, charset", "binary, charset, early, halfclose"),
    ("half-close", None),
    ("WSFRAMES", "wsframes"),
    ("wsframes, halfclose, early, binary, charset", "binary, charset, early, halfclose, wsframes"),
    ("RequestFrames", "requestframes"),
    ("requestframes, wsframes, halfclose, early, binary, charset",
     "binary, charset, early, halfclose, wsframes, requestframes"),
    ("request-frames", None),
    ("BigFrames", "bigframes"),
    ("bigframes, requestframes, wsframes, halfclose, early, binary, charset",
     "binary, charset, early, halfclose, wsframes, requestframes, bigframes"),
    ("big-frames", None),
])
def test_each_token_is_agreed_to_only_when_asked(srv, clients, asked, agreed):
    c = clients(srv, TOKEN, binary_bodies=asked).connect()
    c.wait_type("connected")
    assert c.server_bodies == agreed


@pytest.mark.parametrize("asks, content_type", [
    (None, "text/html"),
    ("binary", "text/html"),
    ("binary, charset", "text/html; charset=utf-8"),
    ("charset", "text/html; charset=utf-8"),
], ids=["base protocol", "binary only", "binary and charset", "charset only"])
def test_whole_answers_keep_their_charset_only_for_a_client_that_asked(srv, clients, asks, content_type):
    """The base protocol strips the charset from a whole answer's type; a
    client that asked for the charset token keeps it (and need not stream
    every text answer to keep it)."""
    def handler(client, msg):
        client.respond(msg["id"], headers={"Content-Type": "text/html; charset=utf-8"}, body="héllo".encode(), soon=True)

    c = clients(srv, TOKEN, on_request=handler, binary_bodies=asks or False).connect()
    c.wait_type("connected")
    r = requests.get(f"http://127.0.0.1:{srv.port}/{CODE}/page", timeout=10)
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, content_type, "héllo".encode())
    assert r.headers["Content-Length"] == str(len("héllo".encode()))


PIECES = [os.urandom(n) for n in (1, 1000, 65536, 3, 200000)]

SHAPES = {
    "no body": [],
    "one empty frame": [b""],
    "exactly one piece": [PIECES[2]],
    "many pieces": PIECES * 8,
    "frames and JSON chunks mixed": [PIECES[1], ("json", PIECES[0]), PIECES[4], ("json", PIECES[2]), PIECES[3]],
}


@pytest.mark.parametrize("flow", [None, WINDOW], ids=["base protocol", "flow control"])
@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
def test_answer_pieces_arrive_whole_and_in_order(srv, clients, flow, shape):
    steps = SHAPES[shape]
    c = streaming_client(clients, srv, steps, flow_window=flow, binary_bodies=True)
    r = requests.get(srv.base + f"/{CODE}/file", timeout=30)
    assert r.status_code == 200
    expected = b"".join(s[1] if isinstance(s, tuple) else s for s in steps)
    assert r.content == expected
    if flow:
        # Credit comes back for what the caller took, as for JSON chunks.
        rid = c.requests[0]["id"]
        if len(expected) >= WINDOW // 4:
            c.wait_for(lambda m: m.get("type") == "window_update" and m.get("id") == rid)
    # The tunnel goes on.
    r2 = requests.get(srv.base + f"/{CODE}/again", timeout=30)
    assert r2.status_code == 200 and r2.content == expected


def test_frames_of_a_client_that_did_not_ask_are_not_taken_as_answers(srv, clients):
    """Only JSON chunks count for a base-protocol client: a frame named by the
    request id is stream data for an unknown stream and reaches nobody."""
    steps = [b"smuggled", ("json", b"real")]
    streaming_client(clients, srv, steps, binary_bodies=False)
    r = requests.get(srv.base + f"/{CODE}/file", timeout=30)
    assert r.status_code == 200 and r.content == b"real"


def test_frames_for_another_tunnels_request_or_a_finished_one_are_ignored(srv, clients):
    other_code = "BB99ZZ00"
    add_tunnel(srv.env["DB_PATH"], other_code, "other-token")
    c = streaming_client(clients, srv, [b"mine"], binary_bodies=True)
    r = requests.get(srv.base + f"/{CODE}/file", timeout=30)
    assert r.content == b"mine"
    finished = c.requests[0]["id"]
    # Late pieces of the finished answer, and pieces named like another
    # tunnel's request, change nothing.
    c.send_binary(frame(finished, b"late"))
    c.send_binary(frame(f"{other_code}--1234", b"foreign"))
    r = requests.get(srv.base + f"/{CODE}/file", timeout=30)
    assert r.content == b"mine"


def test_a_client_that_drops_in_the_middle_cuts_the_answer(srv, clients):
    """A caller must never take a shortened body for a whole one."""
    streaming_client(clients, srv, [b"a" * 70000, b"b" * 70000, "drop"], binary_bodies=True)
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    sock.sendall(f"GET /{CODE}/file HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = read_until_closed(sock, timeout=20)
    assert got.startswith(b"HTTP/1.1 200")
    assert b"a" * 1000 in got
    assert not got.endswith(b"0\r\n\r\n")


def test_pieces_beyond_the_window_end_that_answer_only(srv, clients):
    piece = b"w" * 262144
    steps = [piece] * (WINDOW // len(piece) + 16)
    c = streaming_client(clients, srv, steps, only="/flood", flow_window=WINDOW, binary_bodies=True)
    # A caller that reads nothing, so no credit comes back.
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", srv.port))
    stalled.sendall(f"GET /{CODE}/flood HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    srv.wait_for_line(rf"Tunnel {CODE}: stream {CODE}--[0-9a-f]+ sent beyond its window, ending it", timeout=30)
    stalled.close()
    # The session goes on: other requests of the tunnel are answered.
    r = requests.get(srv.base + f"/{CODE}/small", timeout=30)
    assert r.status_code == 200 and r.content == b"small"
    assert not c.closed.is_set()
