"""Connections that sit: a request head must be complete within
HEADER_READ_TIMEOUT of the server starting to wait for it, and a kept-alive
connection must begin its next request within IDLE_TIMEOUT; either one that
sits longer is closed without an answer. Bodies, streamed answers, WebSocket
sessions and the tunnels' own control channels are not bounded by them."""
import asyncio
import base64
import os
import select
import socket
import threading
import time

import pytest
import requests
import websockets

from conftest import add_tunnel
from tunnel_client import b64, echo_handler

CODE = "SLOW1234"
TOKEN = "slow-clients-token"
SHORT = 1  # seconds, the limit a test lets pass
LONG = 60  # seconds, a limit a test stays well inside
QUIET = 3  # seconds of quiet, longer than SHORT
BOUND = 12  # seconds: a closed connection is seen well within this


def open_socket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_response(sock):
    """(status, head, body) of one answer with a Content-Length."""
    sock.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"connection closed before an answer: {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    length = int(fields.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, "connection closed inside the answer body"
        body += chunk
    return int(lines[0].split()[1]), fields, body


def ask(sock, path="/healthz", host="127.0.0.1"):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    return read_response(sock)


def closed_by_server(sock, trickle=None, bound=BOUND):
    """Waits for the server to close `sock`, sending one byte of `trickle`
    every 0.25 s meanwhile; returns what the server sent before closing, or
    raises when it is still open after `bound` seconds."""
    sock.setblocking(False)
    got = b""
    deadline = time.monotonic() + bound
    sent = 0
    while time.monotonic() < deadline:
        readable, _, _ = select.select([sock], [], [], 0.25)
        try:
            if readable:
                data = sock.recv(65536)
                if not data:
                    return got
                got += data
            elif trickle is not None and sent < len(trickle):
                sock.send(trickle[sent : sent + 1])
                sent += 1
        except (ConnectionResetError, BrokenPipeError):
            return got
    raise AssertionError(f"still open after {bound}s (received {got!r})")


def tunnel_with_http_port(srv, clients, **kwargs):
    """A connected scripted tunnel with an HTTP port; (client, port)."""
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    c = clients(srv, TOKEN, **kwargs).connect()
    c.wait_type("connected")
    c.send({"type": "http_port_register", "local_port": 3000})
    reply = c.wait_type("http_port_registered")
    return c, reply["public_port"]


def test_heads_that_do_not_arrive_in_time_are_closed(start_server, clients):
    """On every HTTP listener a silent connection, one that trickles its head
    a byte at a time (activity does not extend the limit) and a kept-alive
    one that stalls inside its next head are closed without an answer; a
    kept-alive connection that only waits longer than the head limit is not."""
    srv = start_server(HEADER_READ_TIMEOUT=SHORT, IDLE_TIMEOUT=LONG)
    _, http_port = tunnel_with_http_port(srv, clients, on_request=echo_handler)
    listeners = {"main": srv.port, "subdomain": int(srv.env["SUBDOMAIN_PORT"]), "HTTP port": http_port}
    head = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200

    for name, port in listeners.items():
        with open_socket(port) as s:
            assert closed_by_server(s) == b"", f"silent connection on the {name} listener"
        with open_socket(port) as s:
            assert closed_by_server(s, trickle=head) == b"", f"trickling head on the {name} listener"

    with open_socket(srv.port) as s:
        assert ask(s)[0] == 200
        time.sleep(QUIET)
        assert ask(s)[0] == 200, "an idle kept-alive connection is bounded by IDLE_TIMEOUT only"
        s.sendall(head[:30])
        assert closed_by_server(s) == b"", "the next head has the head limit again"


def test_idle_kept_alive_connection_is_closed(start_server):
    srv = start_server(HEADER_READ_TIMEOUT=LONG, IDLE_TIMEOUT=SHORT)
    with open_socket(srv.port) as s:
        status, fields, _ = ask(s)
        assert status == 200 and fields.get("connection", "").lower() != "close"
        assert closed_by_server(s) == b""


def flow_body_handler(client, msg):
    """Answers a request with the body it carried, whole or in pieces."""
    rid = msg["id"]
    if not msg.get("body_stream"):
        client.respond(rid, 200, {}, base64.b64decode(msg["body"]), soon=True)
        return

    def collect():
        end = client.wait_for(lambda m: m.get("type") == "request_end" and m.get("id") == rid, timeout=30)
        assert not end.get("aborted")
        pieces = [base64.b64decode(m["chunk_b64"]) for m in client.of_type("request_chunk", id=rid)]
        client.respond(rid, 200, {}, b"".join(pieces))

    threading.Thread(target=collect, daemon=True).start()


@pytest.mark.parametrize("flow", [None, 4 * 1024 * 1024], ids=["body read whole", "body in pieces"])
def test_slow_body_upload_is_not_cut(start_server, clients, flow):
    srv = start_server(HEADER_READ_TIMEOUT=SHORT, IDLE_TIMEOUT=SHORT)
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    c = clients(srv, TOKEN, on_request=flow_body_handler, flow_window=flow).connect()
    c.wait_type("connected")
    with open_socket(srv.port) as s:
        s.sendall(f"POST /{CODE}/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n01234".encode())
        time.sleep(QUIET)
        s.sendall(b"56789")
        status, _, body = read_response(s)
    assert (status, body) == (200, b"0123456789")
    assert not c.closed.is_set(), "the control channel outlives both limits"


def test_streamed_answer_and_websocket_session_outlast_both_limits(start_server, clients):
    srv = start_server(HEADER_READ_TIMEOUT=SHORT, IDLE_TIMEOUT=SHORT)
    go_on = threading.Event()

    def handler(client, msg):
        rid = msg["id"]
        client.send_soon({"type": "response_start", "id": rid, "status_code": 200, "headers": {}})
        client.send_soon({"type": "response_chunk", "id": rid, "chunk_b64": b64("first;")})

        def rest():
            go_on.wait(30)
            client.send({"type": "response_chunk", "id": rid, "chunk_b64": b64("second;")})
            client.send({"type": "response_end", "id": rid})

        threading.Thread(target=rest, daemon=True).start()

    c, http_port = tunnel_with_http_port(srv, clients, on_request=handler)
    r = requests.get(srv.base + f"/{CODE}/download", stream=True, timeout=10)
    pieces = r.iter_content(chunk_size=None)
    assert next(pieces) == b"first;"
    time.sleep(QUIET)
    go_on.set()
    assert b"".join(pieces) == b"second;"

    async def session():
        visitor = await websockets.connect(f"ws://127.0.0.1:{http_port}/chat", ping_interval=None,
                                           compression=None, close_timeout=1)
        upgrade = await asyncio.to_thread(c.wait_type, "ws_upgrade")
        sid = upgrade["stream_id"]
        await asyncio.to_thread(c.send, {"type": "tcp_opened", "stream_id": sid})
        await asyncio.sleep(QUIET)
        await visitor.send("after the quiet")
        got = await asyncio.to_thread(
            c.wait_for, lambda m: m.get("type") == "ws_data" and m.get("stream_id") == sid)
        assert base64.b64decode(got["data"]) == b"after the quiet"
        await asyncio.to_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": 1,
                                         "data": b64("back")})
        assert await asyncio.wait_for(visitor.recv(), 10) == "back"
        await visitor.close()

    asyncio.run(asyncio.wait_for(session(), 60))
    assert not c.closed.is_set(), "the control channel outlives both limits"


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_hundreds_of_half_open_connections_are_all_released(start_server):
    """Connections that never finish a head are each closed by the server
    while their callers still hold them, and its descriptors go back."""
    srv = start_server(HEADER_READ_TIMEOUT=SHORT, IDLE_TIMEOUT=LONG)
    requests.get(srv.base + "/healthz", timeout=10)
    before = descriptor_count(srv.proc.pid)
    crowd = []
    try:
        for i in range(300):
            s = open_socket(srv.port)
            if i % 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            s.setblocking(False)
            crowd.append(s)
        waiting = set(crowd)
        deadline = time.monotonic() + BOUND + 10
        while waiting and time.monotonic() < deadline:
            readable, _, _ = select.select(list(waiting), [], [], 0.5)
            for s in readable:
                try:
                    if s.recv(4096) == b"":
                        waiting.discard(s)
                except ConnectionResetError:
                    waiting.discard(s)
        assert not waiting, f"{len(waiting)} of {len(crowd)} connections are still open"
        deadline = time.monotonic() + 10
        while descriptor_count(srv.proc.pid) > before + 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert descriptor_count(srv.proc.pid) <= before + 2
    finally:
        for s in crowd:
            s.close()
    assert requests.get(srv.base + "/healthz", timeout=10).status_code == 200
