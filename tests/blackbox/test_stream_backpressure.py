"""Streams that cannot deliver: a stalled public reader must not freeze its
tunnel, nothing may be dropped silently, and a client with flow control is
held to its window. Scripted clients speak both the base protocol and the
flow-control extension."""
import base64
import json
import os
import socket
import threading
import time

import pytest
import requests

from conftest import add_tunnel
from tcp_services import EchoServer, connect, read_until_closed, recv_exactly
from tunnel_client import b64, echo_handler, frame

CODE = "BP12QR34"
TOKEN = "backpressure-token"
STALL = 2
WINDOW = 2 * 1024 * 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stalled_socket(port):
    """A connection that reads nothing, with a small receive buffer."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


@pytest.fixture
def srv(start_server):
    # A window of these tests' own: they count bytes against it.
    s = start_server(STREAM_STALL_TIMEOUT=STALL, TUNNEL_FLOW_WINDOW=WINDOW)
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN)
    return s


def register(client, services):
    index = len(client.of_type("tcp_registered"))
    client.send({"type": "tcp_register", "services": services})
    return client.wait_nth("tcp_registered", index)


@pytest.mark.parametrize("flow", [None, WINDOW], ids=["base protocol", "flow control"])
def test_negotiation_is_answered_only_when_asked(srv, clients, flow):
    c = clients(srv, TOKEN, flow_window=flow).connect()
    c.wait_type("connected")
    if flow:
        assert c.server_flow == f"1; window={WINDOW}"
    else:
        assert c.server_flow is None


@pytest.mark.parametrize("setting, announced", [
    (None, 4 * 1024 * 1024),            # the built-in window
    ("8388608", 8 * 1024 * 1024),
    ("1024", 4 * 1024 * 1024),          # below the floor: ignored
    ("8M", 4 * 1024 * 1024),            # not a byte count: ignored
], ids=["unset", "8 MiB", "too small", "not a number"])
def test_the_servers_window_is_its_setting_when_usable(start_server, clients, setting, announced):
    s = start_server(**({} if setting is None else {"TUNNEL_FLOW_WINDOW": setting}))
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN)
    c = clients(s, TOKEN, flow_window=WINDOW).connect()
    c.wait_type("connected")
    assert c.server_flow == f"1; window={announced}"


def test_stalled_http_caller_is_cut_alone_and_the_tunnel_goes_on(srv, clients):
    """Base protocol: a caller that reads nothing while its answer keeps
    coming holds the reader back for the stall limit only; then that answer
    is cut with a log line and other requests are answered."""
    piece = os.urandom(64 * 1024)

    def handler(client, msg):
        rid = msg["id"]
        if msg["url"] != "/flood":
            echo_handler(client, msg)
            return

        async def flood():
            await client.ws.send(json.dumps({"type": "response_start", "id": rid, "headers": {}}))
            for _ in range(600):  # 37.5 MiB, far beyond what the caller's socket and our buffer hold
                await client.ws.send(json.dumps({"type": "response_chunk", "id": rid, "chunk_b64": b64(piece)}))
            await client.ws.send(json.dumps({"type": "response_end", "id": rid}))

        client._loop.create_task(flood())

    c = clients(srv, TOKEN, on_request=handler).connect()
    c.wait_type("connected")
    stalled = stalled_socket(srv.port)
    stalled.sendall(f"GET /{CODE}/flood HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    srv.wait_for_line(rf"Tunnel {CODE}: stream {CODE}--[0-9a-f]+ stalled for {STALL}s, ending it", timeout=30)
    started = time.monotonic()
    r = requests.get(srv.base + f"/{CODE}/after", timeout=10)
    assert r.status_code == 200 and r.json()["url"] == "/after"
    assert time.monotonic() - started < 5
    # The cut answer ends without its final chunk.
    got = read_until_closed(stalled, timeout=10)
    assert not got.endswith(b"0\r\n\r\n")


def test_stalled_tcp_reader_is_ended_alone_while_another_stream_flows(srv, clients):
    """Base protocol: a public TCP client that stops reading while the local
    service keeps sending: the other stream of the tunnel still echoes, the
    stalled stream is ended after the limit, and memory stays bounded."""
    with EchoServer() as echo:
        flood_server = socket.socket()
        flood_server.bind(("127.0.0.1", 0))
        flood_server.listen(4)
        flood_port = flood_server.getsockname()[1]
        stop = threading.Event()

        def flood():
            conn, _ = flood_server.accept()
            chunk = b"f" * 65536
            try:
                for _ in range(2000):  # 125 MiB at most
                    if stop.is_set():
                        break
                    conn.sendall(chunk)
            except OSError:
                pass
            conn.close()

        threading.Thread(target=flood, daemon=True).start()
        c = clients(srv, TOKEN, tcp_targets={5000: flood_port, 5001: echo.port}).connect()
        c.wait_type("connected")
        ports = {s["local_port"]: s["public_port"] for s in register(c, [{"local_port": 5000}, {"local_port": 5001}])["services"]}
        base_rss = rss_kib(srv.proc.pid)
        stalled = stalled_socket(ports[5000])
        try:
            time.sleep(1)
            echo_sock = connect(ports[5001])
            for i in range(5):
                payload = os.urandom(100_000)
                echo_sock.sendall(payload)
                assert recv_exactly(echo_sock, len(payload)) == payload
            srv.wait_for_line(rf"Tunnel {CODE}: stream [0-9a-f]{{8}} stalled for {STALL}s, ending it", timeout=30)
            payload = os.urandom(100_000)
            echo_sock.sendall(payload)
            assert recv_exactly(echo_sock, len(payload)) == payload
            echo_sock.close()
            assert rss_kib(srv.proc.pid) - base_rss < 64 * 1024
        finally:
            stop.set()
            stalled.close()
            flood_server.close()


def test_flow_client_is_sent_no_more_than_its_window(srv, clients):
    """Flow control: what a public TCP client sends reaches the tunnel client
    only up to the window it granted, then more after each update."""
    c = clients(srv, TOKEN, flow_window=WINDOW).connect()
    c.wait_type("connected")
    public = register(c, [{"local_port": 6000}])["services"][0]["public_port"]
    sock = connect(public)
    sid = c.wait_type("tcp_open")["stream_id"]
    c.send({"type": "tcp_opened", "stream_id": sid})
    data = os.urandom(6 * 1024 * 1024)
    threading.Thread(target=lambda: sock.sendall(data), daemon=True).start()

    def received():
        return b"".join(c.frames(sid))

    def settled(expected):
        """How much has arrived once `expected` bytes did and a pause passed."""
        deadline = time.monotonic() + 10
        while len(received()) < expected and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        return len(received())

    assert settled(WINDOW) == WINDOW
    c.send({"type": "window_update", "id": sid, "bytes": 1024 * 1024})
    assert settled(WINDOW + 1024 * 1024) == WINDOW + 1024 * 1024
    c.send({"type": "window_update", "id": sid, "bytes": len(data)})
    assert settled(len(data)) == len(data)
    assert received() == data
    sock.close()


def test_flow_client_beyond_its_window_loses_that_stream_only(srv, clients):
    """Flow control: a client that sends more than our window on one stream
    has that stream ended with a log line; its session and other streams go
    on."""
    with EchoServer() as echo:
        c = clients(srv, TOKEN, flow_window=WINDOW, tcp_targets={7001: echo.port}).connect()
        c.wait_type("connected")
        ports = {s["local_port"]: s["public_port"] for s in register(c, [{"local_port": 7000}, {"local_port": 7001}])["services"]}
        stalled = stalled_socket(ports[7000])
        sid = c.wait_for(lambda m: m.get("type") == "tcp_open" and m.get("local_port") == 7000)["stream_id"]
        c.send({"type": "tcp_opened", "stream_id": sid})
        piece = b"x" * 262144
        for _ in range(WINDOW // len(piece) + 16):
            c.send_binary(frame(sid, piece))
        srv.wait_for_line(rf"Tunnel {CODE}: stream {sid} sent beyond its window, ending it")
        c.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid)
        echo_sock = connect(ports[7001])
        echo_sock.sendall(b"still here")
        assert recv_exactly(echo_sock, 10) == b"still here"
        echo_sock.close()
        stalled.close()


def test_visitor_that_stops_reading_does_not_freeze_the_tunnel(srv, clients):
    """Base protocol: a visitor that reads nothing while the tunnel floods its
    stream costs that stream after the stall limit; the tunnel's requests
    go on."""
    from visitor_client import VisitorClient

    c = clients(srv, TOKEN, on_request=echo_handler).connect()
    c.wait_type("connected")
    v = VisitorClient(f"ws://127.0.0.1:{srv.port}", TOKEN).connect()
    try:
        v.request(5000, tunnel_code=CODE, req_seq="s")
        sid = c.wait_for(lambda m: m.get("type") == "tcp_open")["stream_id"]
        c.send({"type": "tcp_opened", "stream_id": sid})
        assert v.wait_for(lambda m: m.get("req_seq") == "s")["type"] == "connect_ready"
        v._loop.call_soon_threadsafe(v.ws.transport.pause_reading)
        piece = b"v" * 262144

        def flood():
            try:
                for _ in range(160):  # 40 MiB
                    c.send_binary(frame(sid, piece))
            except Exception:
                pass

        threading.Thread(target=flood, daemon=True).start()
        srv.wait_for_line(rf"Tunnel {CODE}: stream {sid} stalled for {STALL}s, ending it", timeout=30)
        c.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid)
        r = requests.get(srv.base + f"/{CODE}/after-visitor", timeout=10)
        assert r.status_code == 200 and r.json()["url"] == "/after-visitor"
    finally:
        v.shutdown()


def test_visitor_close_waits_for_the_tunnels_credit_to_deliver_the_rest(srv, clients):
    """Flow control on the tunnel hop: a visitor that sends more than the
    tunnel's window and closes at once still has every byte delivered, as
    the tunnel grants more after the close, and tcp_close comes last."""
    from visitor_client import VisitorClient

    c = clients(srv, TOKEN, flow_window=WINDOW).connect()
    c.wait_type("connected")
    v = VisitorClient(f"ws://127.0.0.1:{srv.port}", TOKEN).connect()
    try:
        v.request(5000, tunnel_code=CODE, req_seq="s")
        sid = c.wait_for(lambda m: m.get("type") == "tcp_open")["stream_id"]
        c.send({"type": "tcp_opened", "stream_id": sid})
        assert v.wait_for(lambda m: m.get("req_seq") == "s")["type"] == "connect_ready"
        data = os.urandom(WINDOW + 300_000)
        for at in range(0, len(data), 65536):
            v.send_frame(sid, data[at:at + 65536])
        v.close_stream(sid)
        srv.wait_for_line(rf"Visitor stream {sid} closed by visitor")

        def received():
            return b"".join(c.frames(sid))

        deadline = time.monotonic() + 10
        while len(received()) < WINDOW and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(received()) == WINDOW
        assert not c.of_type("tcp_close")
        c.send({"type": "window_update", "id": sid, "bytes": WINDOW})
        closed = c.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid)
        assert closed and received() == data
    finally:
        v.shutdown()


def body_so_far(client, req_id):
    """What came of a request's body, as request_chunk or as data frames
    (where the client asked for them), in the order of each kind."""
    chunks = b"".join(base64.b64decode(m["chunk_b64"]) for m in client.of_type("request_chunk", id=req_id))
    return chunks + b"".join(client.frames(req_id))


def uploads_client(srv, clients, frames):
    """A flow-control client that asks for body pieces as data frames, or not."""
    c = clients(srv, TOKEN, flow_window=WINDOW, binary_bodies="binary, requestframes" if frames else False).connect()
    c.wait_type("connected")
    assert ("requestframes" in (c.server_bodies or "")) == frames
    return c


def pieces_came_as(client, req_id, frames):
    """Every piece came in the agreed form, none in the other."""
    if frames:
        assert not client.of_type("request_chunk"), "request_chunk to a client that takes data frames"
    else:
        assert not client.frames(req_id), "data frames of a body to a client that did not ask"


FRAMES = pytest.mark.parametrize("frames", [False, True], ids=["request_chunk", "data frames"])


def settled_body(client, req_id, expected):
    """The body received once `expected` bytes came and a pause passed."""
    deadline = time.monotonic() + 10
    while len(body_so_far(client, req_id)) < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    return body_so_far(client, req_id)


def read_until(sock, marker):
    """What the caller's connection got up to and with `marker`."""
    sock.settimeout(10)
    answer = b""
    while marker not in answer:
        piece = sock.recv(65536)
        assert piece, f"closed before the answer: {answer!r}"
        answer += piece
    return answer


def post_in_thread(url, data, result, headers=None):
    def run():
        try:
            result["response"] = requests.post(url, data=data, headers=headers, timeout=30)
        except requests.RequestException as e:
            result["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@FRAMES
def test_flow_client_gets_the_request_body_in_pieces_within_its_window(srv, clients, frames):
    """Flow control: a body larger than the client's window comes as
    request_chunk messages (or data frames), never more than the client
    granted, then request_end; the answer reaches the caller."""
    c = uploads_client(srv, clients, frames)
    data = os.urandom(3 * WINDOW + 12345)
    result = {}
    caller = post_in_thread(f"{srv.base}/{CODE}/upload", data, result)
    req = c.wait_request()
    assert req.get("body_stream") is True and req["body"] == ""
    assert req["headers"].get("Content-Length") == str(len(data))

    assert len(settled_body(c, req["id"], WINDOW)) == WINDOW
    granted = WINDOW
    while granted < len(data):
        c.send({"type": "window_update", "id": req["id"], "bytes": WINDOW})
        granted += WINDOW
        assert len(settled_body(c, req["id"], min(granted, len(data)))) == min(granted, len(data))
    end = c.wait_for(lambda m: m.get("type") == "request_end" and m.get("id") == req["id"])
    assert not end.get("aborted") and body_so_far(c, req["id"]) == data
    pieces_came_as(c, req["id"], frames)
    c.respond(req["id"], 201, {"Content-Type": "text/plain"}, b"stored")
    caller.join(10)
    assert result["response"].status_code == 201 and result["response"].text == "stored"


@FRAMES
def test_answer_before_the_body_ends_reaches_the_caller(srv, clients, frames):
    """Flow control: an app that refuses an upload at once is heard at once;
    the rest of the body is not read and the connection is not reused."""
    c = uploads_client(srv, clients, frames)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
        s.sendall(f"PUT /{CODE}/big HTTP/1.1\r\nHost: x\r\nContent-Length: {50 * WINDOW}\r\n\r\n".encode()
                  + b"p" * 65536)
        req = c.wait_request()
        c.respond(req["id"], 413, {"Content-Type": "text/plain"}, b"too big for me")
        answer = read_until(s, b"too big for me")
        assert answer.startswith(b"HTTP/1.1 413") and b"Connection: close" in answer
    assert len(body_so_far(c, req["id"])) <= WINDOW


@FRAMES
def test_caller_that_breaks_off_its_body_is_reported_as_aborted(srv, clients, frames):
    """Flow control: the client learns that the body it got is not the
    whole one."""
    c = uploads_client(srv, clients, frames)
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    s.sendall(f"POST /{CODE}/cut HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n".encode() + b"q" * 100000)
    req = c.wait_request()
    settled_body(c, req["id"], 100000)
    s.close()
    end = c.wait_for(lambda m: m.get("type") == "request_end" and m.get("id") == req["id"])
    assert end.get("aborted") is True and body_so_far(c, req["id"]) == b"q" * 100000
    pieces_came_as(c, req["id"], frames)


@FRAMES
@pytest.mark.parametrize("size", [0, 1, 65536, 65537], ids=["empty", "one byte", "one piece", "two pieces"])
def test_bodies_that_follow_their_head_arrive_whole_in_either_form(srv, clients, frames, size):
    """A body sent after the head (so it is streamed, not read with it) of
    any size arrives whole and then request_end; an empty one is no stream
    at all."""
    c = uploads_client(srv, clients, frames)
    data = os.urandom(size)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
        s.sendall(f"POST /{CODE}/up HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
        req = c.wait_request()
        if size == 0:
            assert "body_stream" not in req and req["body"] == ""
        else:
            assert req.get("body_stream") is True
            time.sleep(0.2)
            s.sendall(data)
            end = c.wait_for(lambda m: m.get("type") == "request_end" and m.get("id") == req["id"])
            assert not end.get("aborted") and body_so_far(c, req["id"]) == data
        pieces_came_as(c, req["id"], frames)
        c.respond(req["id"], 200, {"Content-Type": "text/plain"}, b"got it")
        assert read_until(s, b"got it").startswith(b"HTTP/1.1 200")


def test_plain_client_gets_the_body_whole(srv, clients):
    """Base protocol: no pieces, the body inside the request as before."""
    c = clients(srv, TOKEN).connect()
    c.wait_type("connected")
    data = os.urandom(WINDOW + 1000)
    result = {}
    caller = post_in_thread(f"{srv.base}/{CODE}/upload", data, result)
    req = c.wait_request()
    assert "body_stream" not in req and base64.b64decode(req["body"]) == data
    c.respond(req["id"], 200, {}, b"ok")
    caller.join(10)
    assert result["response"].text == "ok"
    assert not c.of_type("request_chunk")
