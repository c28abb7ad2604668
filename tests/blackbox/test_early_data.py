"""A TCP stream's first bytes with its open (docs/flow-control.md, "Stream
data with its open"): only a client that asks gets what the caller sent
before the stream was confirmed, right behind the tcp_open and as it comes
while the confirmation is pending, no more than its window and one read
buffer in all, and moleway writes it to its local service first. (Shared
ports take the same path with the peeked ClientHello;
test_moleway_shared_ports.py runs them through moleway.)"""
import os
import signal
import socket
import struct
import threading
import time
from contextlib import contextmanager

import pytest

from conftest import add_tunnel
from flow_peers import FlowFakeServer, Inbox
from tcp_services import EchoServer, ThreadedServer, connect, recv_exactly, wait_closed
from test_moleway import moleway, publish, tcp_port  # noqa: F401
from test_moleway_flow import start_against
from test_tcp_forwarding import ports_of, register
from tunnel_client import frame

CODE = "EARLY123"
KEY = "early-data-key"
WINDOW = 1 << 20
SMALLEST_WINDOW = 16 * 1024


@contextmanager
def server_stopped(srv):
    """Holds the server still: a caller connecting meanwhile is taken in by
    the kernel, and whatever it sends is there before the server looks."""
    os.kill(srv.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(srv.proc.pid, signal.SIGCONT)


def caller_with_bytes_ready(srv, port, data):
    with server_stopped(srv):
        sock = connect(port)
        sock.sendall(data)
        # Loopback hands the bytes over at once; a moment makes sure.
        time.sleep(0.2)
    return sock


def tunnel_client(start_server, clients, asks, flow, tokens="binary, early"):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    client = clients(srv, KEY, flow_window=flow, binary_bodies=tokens if asks else True).connect()
    client.wait_type("connected")
    assert ("early" in (client.server_bodies or "")) == asks
    public, = ports_of(register(client, [{"local_port": 22}]))
    return srv, client, public


@pytest.mark.parametrize("flow", [None, WINDOW], ids=["base protocol", "flow control"])
@pytest.mark.parametrize("asks", [False, True], ids=["not asked", "asked"])
def test_a_callers_first_bytes_go_with_the_open_only_to_a_client_that_asked(start_server, clients, asks, flow):
    srv, client, public = tunnel_client(start_server, clients, asks, flow)
    sock = caller_with_bytes_ready(srv, public, b"first bytes")
    sid = client.wait_type("tcp_open")["stream_id"]
    if asks:
        client.wait_for(lambda m: "binary" in m, what="the caller's first bytes")
        assert client.frames(sid) == [b"first bytes"]
    else:
        time.sleep(1.0)
        assert client.frames(sid) == [], "stream data before tcp_opened to a client that did not ask"
    client.send({"type": "tcp_opened", "stream_id": sid})

    sock.sendall(b", then more")
    client.wait_for(lambda m: b"".join(client.frames(sid)) == b"first bytes, then more", what="every byte once")
    client.send_binary(frame(sid, b"answer"))
    sock.settimeout(10)
    assert recv_exactly(sock, 6) == b"answer"
    sock.close()
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, what="tcp_close")


def test_no_more_than_the_window_goes_with_the_open(start_server, clients):
    srv, client, public = tunnel_client(start_server, clients, True, SMALLEST_WINDOW)
    data = os.urandom(3 * SMALLEST_WINDOW)
    sock = caller_with_bytes_ready(srv, public, data)
    sid = client.wait_type("tcp_open")["stream_id"]
    client.wait_for(lambda m: "binary" in m, what="the caller's first bytes")
    time.sleep(1.0)
    assert client.frames(sid) == [data[:SMALLEST_WINDOW]], "beyond the window"

    # The rest follows the confirmation, as the client grants its window.
    client.send({"type": "tcp_opened", "stream_id": sid})
    for _ in range(2):
        client.send({"type": "window_update", "id": sid, "bytes": SMALLEST_WINDOW})
    client.wait_for(lambda m: b"".join(client.frames(sid)) == data, what="the rest after the grants")
    sock.close()


def received(client, sid):
    return b"".join(client.frames(sid))


@pytest.mark.parametrize("flow", [None, WINDOW], ids=["base protocol", "flow control"])
@pytest.mark.parametrize("asks", [False, True], ids=["not asked", "asked"])
def test_what_the_caller_sends_while_the_confirmation_is_pending_goes_at_once(start_server, clients, asks, flow):
    """Bytes that arrive after the open went out (a caller whose request
    came a moment after its connection) leave before the confirmation too,
    each write as it comes."""
    srv, client, public = tunnel_client(start_server, clients, asks, flow)
    sock = connect(public)
    sid = client.wait_type("tcp_open")["stream_id"]
    sock.sendall(b"after the open;")
    if asks:
        client.wait_for(lambda m: received(client, sid) == b"after the open;", what="bytes before the confirmation")
        sock.sendall(b" and again;")
        client.wait_for(lambda m: received(client, sid) == b"after the open; and again;",
                        what="the next write before the confirmation")
    else:
        sock.sendall(b" and again;")
        time.sleep(1.0)
        assert client.frames(sid) == [], "stream data before tcp_opened to a client that did not ask"
    client.send({"type": "tcp_opened", "stream_id": sid})
    sock.sendall(b" then more")
    client.wait_for(lambda m: received(client, sid) == b"after the open; and again; then more", what="every byte once")
    client.send_binary(frame(sid, b"answer"))
    sock.settimeout(10)
    assert recv_exactly(sock, 6) == b"answer"
    sock.close()
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, what="tcp_close")


# One read buffer of the server, less the headers of its frame.
READ_BUFFER = 256 * 1024


@pytest.mark.parametrize("flow, limit", [(SMALLEST_WINDOW, SMALLEST_WINDOW), (None, READ_BUFFER)],
                         ids=["the window", "one read buffer"])
def test_no_more_than_a_limit_follows_the_open_before_the_confirmation(start_server, clients, flow, limit):
    srv, client, public = tunnel_client(start_server, clients, True, flow)
    sock = connect(public)
    sid = client.wait_type("tcp_open")["stream_id"]
    data = os.urandom(4 * READ_BUFFER)
    sender = threading.Thread(target=sock.sendall, args=(data,), daemon=True)
    sender.start()
    client.wait_for(lambda m: "binary" in m, what="bytes before the confirmation")
    time.sleep(1.0)
    before = received(client, sid)
    assert data.startswith(before)
    if flow:
        assert len(before) == limit, "before the confirmation, the window's worth and no more"
    else:
        assert limit - 64 <= len(before) <= limit, "before the confirmation, one read buffer's worth"

    client.send({"type": "tcp_opened", "stream_id": sid})
    if flow:
        for _ in range(len(data) // SMALLEST_WINDOW):
            client.send({"type": "window_update", "id": sid, "bytes": SMALLEST_WINDOW})
    client.wait_for(lambda m: received(client, sid) == data, what="the rest after the confirmation")
    sender.join(10)
    sock.close()


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("halfclose", [True, False], ids=["halfclose", "no halfclose"])
@pytest.mark.parametrize("how", ["end", "reset"])
def test_a_callers_end_before_the_confirmation_is_told_after_it(start_server, clients, halfclose, how):
    """A caller that sends and ends (or resets) before the stream is
    confirmed: its bytes go at once, its end only once the stream is open,
    as the end it is; an answer still reaches a caller that only ended its
    side."""
    tokens = "binary, early, halfclose" if halfclose else "binary, early"
    srv, client, public = tunnel_client(start_server, clients, True, WINDOW, tokens)
    assert ("halfclose" in client.server_bodies) == halfclose
    sock = connect(public)
    sid = client.wait_type("tcp_open")["stream_id"]
    sock.sendall(b"request")
    client.wait_for(lambda m: received(client, sid) == b"request", what="the bytes before the confirmation")
    if how == "end":
        sock.shutdown(socket.SHUT_WR)
    else:
        reset(sock)
    time.sleep(0.5)
    assert not client.of_type("tcp_shutdown") and not client.of_type("tcp_close"), "an end told before the open"

    client.send({"type": "tcp_opened", "stream_id": sid})
    if how == "end" and halfclose:
        client.wait_for(lambda m: m.get("type") == "tcp_shutdown" and m.get("stream_id") == sid, what="tcp_shutdown")
        client.send_binary(frame(sid, b"answer"))
        client.send({"type": "tcp_close", "stream_id": sid})
        sock.settimeout(10)
        assert recv_exactly(sock, 6) == b"answer"
        assert wait_closed(sock)
    else:
        client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, what="tcp_close")
        assert not client.of_type("tcp_shutdown"), "a reset, or an end without halfclose, closes both ways"
        if how == "end":
            assert wait_closed(sock)
    assert "ready timeout" not in srv.output()


def test_a_caller_that_waits_for_the_service_to_speak_first_is_served_as_before(start_server, clients):
    srv, client, public = tunnel_client(start_server, clients, True, WINDOW)
    sock = connect(public)
    sid = client.wait_type("tcp_open")["stream_id"]
    time.sleep(0.5)
    assert client.frames(sid) == []
    client.send({"type": "tcp_opened", "stream_id": sid})
    client.send_binary(frame(sid, b"SSH-2.0-banner\r\n"))
    sock.settimeout(10)
    assert recv_exactly(sock, 16) == b"SSH-2.0-banner\r\n"
    sock.sendall(b"SSH-2.0-caller\r\n")
    client.wait_for(lambda m: client.frames(sid) == [b"SSH-2.0-caller\r\n"], what="the caller's answer")
    sock.close()


@pytest.fixture
def echo():
    with EchoServer() as e:
        yield e


def test_moleway_writes_the_first_bytes_to_its_service_before_the_rest(start_server, moleway, echo):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], CODE, KEY)
    client = publish(moleway, srv, "--tcp", f"{echo.port}:echo", key=KEY)
    public = tcp_port(client, "echo")
    for round_ in range(3):
        first = f"round {round_}: first bytes;".encode() + os.urandom(2000)
        sock = caller_with_bytes_ready(srv, public, first)
        sock.settimeout(10)
        sock.sendall(b"then the rest")
        assert recv_exactly(sock, len(first) + 13) == first + b"then the rest"
        sock.close()
    assert "ending it" not in client.output()


class SlowToAccept(ThreadedServer):
    """A local service whose accept queue stays full until release(): a
    connection to it hangs meanwhile (its SYN is dropped, and sent again a
    second later); then it echoes."""

    def __init__(self):
        super().__init__(backlog=0, accepting=False)
        self._filler = socket.create_connection(("127.0.0.1", self.port))

    def release(self):
        conn, _ = self.sock.accept()
        conn.close()
        self._filler.close()
        self.start_accepting()

    def serve(self, conn):
        EchoServer._echo(conn)

    def close(self):
        super().close()
        self._filler.close()


def echoed(inbox, sid):
    return b"".join(inbox.frame_data.get(sid, []))


@pytest.mark.parametrize("flow", [None, 65536], ids=["base protocol", "flow control"])
def test_moleway_holds_a_streams_first_bytes_until_its_local_connection_is_made(moleway, flow):
    fake = FlowFakeServer(window=flow, bodies="binary, early")
    service = SlowToAccept()
    try:
        client, conn = start_against(fake, moleway, "--tcp", f"{service.port}:svc")
        assert "early" in conn.ws.request_headers.get("X-Tunnel-Bodies", "")
        inbox = Inbox(conn)
        conn.send({"type": "tcp_open", "stream_id": "e1", "local_port": service.port})
        conn.send(frame("e1", b"first;"))
        conn.send(frame("e1", b"second;"))
        inbox.pump(0.5)
        assert not inbox.of("tcp_opened", "e1"), "the local connection should still be pending"
        service.release()
        inbox.wait_for(lambda i: i.of("tcp_opened", "e1"), 10, "tcp_opened once the service accepts")
        conn.send(frame("e1", b"third"))
        inbox.wait_for(lambda i: echoed(i, "e1") == b"first;second;third", 10, "every byte echoed, in order")
        assert "ending it" not in client.output()
    finally:
        fake.close()
        service.close()


def test_moleway_ends_a_stream_that_sends_more_than_its_window_before_it_is_open(moleway, monkeypatch):
    window = 65536
    monkeypatch.setenv("TUNNEL_FLOW_WINDOW", str(window))
    fake = FlowFakeServer(window=window, bodies="binary, early")
    service = SlowToAccept()
    try:
        client, conn = start_against(fake, moleway, "--tcp", f"{service.port}:svc")
        inbox = Inbox(conn)
        conn.send({"type": "tcp_open", "stream_id": "big", "local_port": service.port})
        conn.send(frame("big", b"x" * window))
        conn.send(frame("big", b"y"))
        client.wait_for_line(r"Stream big sent more than it may before it is open, ending it")
        inbox.wait_for(lambda i: i.of("tcp_close", "big"), 10, "tcp_close for the stream")
        service.release()
        inbox.pump(2.0)
        assert not inbox.of("tcp_opened", "big") and not inbox.frame_data.get("big"), inbox.summary()

        # Only that stream ended.
        conn.send({"type": "tcp_open", "stream_id": "next", "local_port": service.port})
        inbox.wait_for(lambda i: i.of("tcp_opened", "next"), 10, "tcp_opened for the next stream")
        conn.send(frame("next", b"still here"))
        inbox.wait_for(lambda i: echoed(i, "next") == b"still here", 10, "the next stream's echo")
    finally:
        fake.close()
        service.close()


@pytest.mark.parametrize("agreed", ["binary", None], ids=["other tokens", "no header"])
def test_without_the_servers_agreement_moleway_takes_no_data_before_the_open(moleway, agreed):
    fake = FlowFakeServer(window=None, bodies=agreed)
    service = SlowToAccept()
    try:
        client, conn = start_against(fake, moleway, "--tcp", f"{service.port}:svc")
        inbox = Inbox(conn)
        conn.send({"type": "tcp_open", "stream_id": "b1", "local_port": service.port})
        conn.send(frame("b1", b"too early;"))
        inbox.pump(0.5)
        service.release()
        inbox.wait_for(lambda i: i.of("tcp_opened", "b1"), 10, "tcp_opened")
        conn.send(frame("b1", b"in time"))
        inbox.wait_for(lambda i: echoed(i, "b1") == b"in time", 10, "the echo of what came after the open")
        inbox.pump(0.5)
        assert echoed(inbox, "b1") == b"in time"
    finally:
        fake.close()
        service.close()
