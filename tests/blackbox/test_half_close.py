"""A TCP stream's two directions ending apart (docs/flow-control.md, "A
stream's ends apart"): where server and tunnel client agreed to the
"halfclose" token, a side whose source ends sends tcp_shutdown and still
takes the other direction, so a caller that ends its side (as `nc -N` or a
`printf ... | nc` does) still gets its whole answer, and a service that ends
its side first still hears the caller. A client that did not agree gets the
base protocol: the first end closes the stream both ways."""
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import add_tunnel
from flow_peers import FlowFakeServer, Inbox
from tcp_services import ThreadedServer, connect, read_until_closed, recv_exactly
from test_early_data import echoed
from test_moleway import (CODE, KEY, moleway, online, publish, require_tcp_forwarding,  # noqa: F401
                          srv, tcp_port)
from test_moleway_flow import start_against
from test_tcp_forwarding import ports_of, register
from tunnel_client import frame
from visitor_client import VisitorClient

MiB = 1 << 20


def digest(data):
    return f"{len(data)}:{hashlib.sha256(data).hexdigest()}".encode()


class AnswersAfterTheEnd(ThreadedServer):
    """Reads until the caller's end, then answers with the length and
    digest of what it got, and closes."""

    def serve(self, conn):
        got = b""
        while chunk := conn.recv(1 << 16):
            got += chunk
        conn.sendall(digest(got))
        conn.close()


class GreetsThenListens(ThreadedServer):
    """Sends a greeting and ends its side at once, then reads until the
    caller's end; `heard` holds the length and digest of what it read."""

    def __init__(self, greeting):
        self.greeting = greeting
        self.heard = None
        self.done = threading.Event()
        super().__init__()

    def serve(self, conn):
        conn.sendall(self.greeting)
        conn.shutdown(socket.SHUT_WR)
        got = b""
        conn.settimeout(30)
        try:
            while chunk := conn.recv(1 << 16):
                got += chunk
        except OSError:
            pass
        self.heard = digest(got)
        self.done.set()
        conn.close()


@pytest.fixture(params=["range port", "visitor"])
def published(request, srv, clients, moleway):
    """A moleway publishing one service of the test's choosing, reached
    through its range port or through a second moleway's `connect`: returns
    (the moleways, the port a caller connects to) for `service`."""
    require_tcp_forwarding(srv, clients)

    def publish_service(service):
        client = publish(moleway, srv, "--tcp", f"{service.port}:svc")
        online(client)
        if request.param == "range port":
            return [client], tcp_port(client, "svc")
        visitor = moleway("connect", f"{CODE}:{service.port}", "--server", f"ws://127.0.0.1:{srv.port}",
                          "--key", KEY)
        port = int(visitor.wait_for_line(r"Listening on 127\.0\.0\.1:(\d+);").group(1))
        return [client, visitor], port

    return publish_service


@pytest.mark.parametrize("size", [0, 1, 3 * MiB], ids=["nothing", "one byte", "3 MiB"])
def test_a_caller_that_ends_its_side_still_gets_the_whole_answer(published, size):
    service = AnswersAfterTheEnd()
    try:
        carriers, port = published(service)
        data = os.urandom(size)
        with connect(port, timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            assert read_until_closed(s, 30) == digest(data)
        for carrier in carriers:
            assert "ending it" not in carrier.output()
    finally:
        service.close()


@pytest.mark.parametrize("size", [1, 3 * MiB], ids=["one byte", "3 MiB"])
def test_a_service_that_ends_its_side_first_still_hears_the_caller(published, size):
    service = GreetsThenListens(b"hello, then nothing more\n")
    try:
        _, port = published(service)
        with connect(port, timeout=30) as s:
            # The greeting, then the service's end; the caller's side stays
            # open and all it sends afterwards reaches the service.
            assert read_until_closed_keep(s) == b"hello, then nothing more\n"
            data = os.urandom(size)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            assert service.done.wait(30), "the service never got the caller's end"
            assert service.heard == digest(data)
            assert read_until_closed(s, 30) == b""
    finally:
        service.close()


def read_until_closed_keep(sock, timeout=30):
    """What arrives until the peer's end, leaving the socket open."""
    sock.settimeout(timeout)
    got = b""
    while chunk := sock.recv(1 << 16):
        got += chunk
    return got


# ---- the server, against a scripted tunnel client ----

def scripted_client(start_server, clients, asks):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "HALFCL01", "half-close-key")
    client = clients(srv, "half-close-key", flow_window=1 << 20,
                     binary_bodies="binary, halfclose" if asks else True).connect()
    client.wait_type("connected")
    assert ("halfclose" in (client.server_bodies or "")) == asks
    public, = ports_of(register(client, [{"local_port": 22}]))
    return client, public


def opened(client, public):
    sock = connect(public)
    sid = client.wait_type("tcp_open")["stream_id"]
    client.send({"type": "tcp_opened", "stream_id": sid})
    return sock, sid


def said(client, kind, sid):
    return [m for m in client.messages if m.get("type") == kind and m.get("stream_id") == sid]


def test_the_callers_end_reaches_an_agreeing_client_alone(start_server, clients):
    client, public = scripted_client(start_server, clients, asks=True)
    sock, sid = opened(client, public)
    sock.sendall(b"question")
    sock.shutdown(socket.SHUT_WR)
    client.wait_for(lambda m: said(client, "tcp_shutdown", sid), what="tcp_shutdown")
    assert client.frames(sid) == [b"question"] and not said(client, "tcp_close", sid)

    # The stream still carries the other way, until the client closes it.
    client.send_binary(frame(sid, b"the answer"))
    sock.settimeout(10)
    assert recv_exactly(sock, 10) == b"the answer"
    client.send({"type": "tcp_close", "stream_id": sid})
    assert read_until_closed(sock) == b""
    client.wait_for(lambda m: said(client, "tcp_close", sid), what="the server's tcp_close")
    assert len(said(client, "tcp_close", sid)) == 1


def test_the_clients_end_reaches_the_caller_alone(start_server, clients):
    client, public = scripted_client(start_server, clients, asks=True)
    sock, sid = opened(client, public)
    client.send_binary(frame(sid, b"banner"))
    client.send({"type": "tcp_shutdown", "stream_id": sid})
    assert read_until_closed_keep(sock, 10) == b"banner"

    sock.sendall(b"late words")
    client.wait_for(lambda m: b"".join(client.frames(sid)) == b"late words", what="the caller's bytes")
    sock.shutdown(socket.SHUT_WR)
    client.wait_for(lambda m: said(client, "tcp_shutdown", sid), what="the caller's end as tcp_shutdown")
    # Both directions ended: the stream is over on both sides, without a
    # tcp_close.
    time.sleep(0.5)
    assert not said(client, "tcp_close", sid)


def test_a_client_that_did_not_agree_gets_the_base_protocol(start_server, clients):
    client, public = scripted_client(start_server, clients, asks=False)
    sock, sid = opened(client, public)
    # Not its to send: ignored, the caller's stream stays as it was.
    client.send({"type": "tcp_shutdown", "stream_id": sid})
    client.send_binary(frame(sid, b"still open"))
    sock.settimeout(10)
    assert recv_exactly(sock, 10) == b"still open"
    sock.sendall(b"question")
    sock.shutdown(socket.SHUT_WR)
    client.wait_for(lambda m: said(client, "tcp_close", sid), what="tcp_close at the caller's end")
    assert not said(client, "tcp_shutdown", sid)
    assert client.frames(sid) == [b"question"]


# ---- a visitor's stream, scripted visitor and tunnel client ----

@pytest.mark.parametrize("visitor_agrees, tunnel_agrees, first", [
    (True, True, "visitor"),
    (True, True, "tunnel"),
    (True, False, "visitor"),
    (False, True, "tunnel"),
], ids=["both agreed, visitor ends first", "both agreed, tunnel ends first",
        "visitor only", "tunnel client only"])
def test_a_visitor_streams_end_goes_across_as_far_as_both_sides_agreed(start_server, clients, visitor_agrees,
                                                                         tunnel_agrees, first):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "HALFCL02", "half-close-visitor-key")
    client = clients(srv, "half-close-visitor-key", flow_window=1 << 20,
                     binary_bodies="binary, halfclose" if tunnel_agrees else True).connect()
    client.wait_type("connected")
    v = VisitorClient(f"ws://127.0.0.1:{srv.port}", "half-close-visitor-key",
                      bodies="halfclose" if visitor_agrees else None)
    try:
        v.connect()
        v.wait_type("connect_welcome")
        assert ("halfclose" in (v.server_bodies or "")) == visitor_agrees
        v.request(22, tunnel_code="HALFCL02", req_seq="h1")
        sid = client.wait_type("tcp_open")["stream_id"]
        client.send({"type": "tcp_opened", "stream_id": sid})
        v.wait_type("connect_ready", req_seq="h1")

        if first == "visitor":
            v.send_frame(sid, b"question")
            v.send({"type": "tcp_shutdown", "stream_id": sid})
            if not tunnel_agrees:
                # The tunnel's protocol has no half of an end: the stream ends.
                client.wait_for(lambda m: said(client, "tcp_close", sid), what="tcp_close")
                assert client.frames(sid) == [b"question"]
                v.wait_type("connect_close", stream_id=sid)
                return
            client.wait_for(lambda m: said(client, "tcp_shutdown", sid), what="the visitor's end")
            assert client.frames(sid) == [b"question"] and not said(client, "tcp_close", sid)
            client.send_binary(frame(sid, b"answer"))
            assert v.wait_bytes(sid, 6) == b"answer"
            client.send({"type": "tcp_shutdown", "stream_id": sid})
            v.wait_type("tcp_shutdown", stream_id=sid)
        else:
            client.send_binary(frame(sid, b"banner"))
            client.send({"type": "tcp_shutdown", "stream_id": sid})
            if not visitor_agrees:
                v.wait_type("connect_close", stream_id=sid)
                assert v.received(sid) == b"banner"
                client.wait_for(lambda m: said(client, "tcp_close", sid), what="tcp_close for the ended stream")
                return
            v.wait_type("tcp_shutdown", stream_id=sid)
            assert v.received(sid) == b"banner" and not v.of_type("connect_close")
            v.send_frame(sid, b"late words")
            client.wait_for(lambda m: b"".join(client.frames(sid)) == b"late words", what="the visitor's bytes")
            v.send({"type": "tcp_shutdown", "stream_id": sid})
            client.wait_for(lambda m: said(client, "tcp_shutdown", sid), what="the visitor's end")
        # Both directions ended: neither side is told to close by the other,
        # each closes its own.
        time.sleep(0.5)
        assert not said(client, "tcp_close", sid) and not v.of_type("connect_close")
    finally:
        v.close()


def test_a_visitor_that_ends_its_side_and_then_aborts_is_logged_once(start_server, clients):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "HALFCL03", "half-close-abort-key")
    client = clients(srv, "half-close-abort-key", flow_window=1 << 20, binary_bodies="binary, halfclose").connect()
    client.wait_type("connected")
    v = VisitorClient(f"ws://127.0.0.1:{srv.port}", "half-close-abort-key", bodies="halfclose")
    try:
        v.connect()
        v.wait_type("connect_welcome")
        v.request(22, tunnel_code="HALFCL03", req_seq="h1")
        sid = client.wait_type("tcp_open")["stream_id"]
        client.send({"type": "tcp_opened", "stream_id": sid})
        v.wait_type("connect_ready", req_seq="h1")
        for _ in range(2):  # a repeated end is the same end
            v.send({"type": "tcp_shutdown", "stream_id": sid})
        client.wait_for(lambda m: said(client, "tcp_shutdown", sid), what="the visitor's end")
        v.close_stream(sid)
        client.wait_for(lambda m: said(client, "tcp_close", sid), what="tcp_close after the abort")
        assert len(said(client, "tcp_shutdown", sid)) == 1
        assert srv.output().count(f"Visitor stream {sid} closed by visitor") == 1
    finally:
        v.close()


# ---- moleway, against a stand-in server ----

class EndsWhenAsked(ThreadedServer):
    """On "end" sends "bye" and ends its side; keeps what it reads after
    that in `after`, and reports the caller's end once it reads it."""

    def __init__(self):
        self.saw_end = threading.Event()
        self.after = b""
        super().__init__()

    def serve(self, conn):
        conn.settimeout(30)
        ended = False
        try:
            while chunk := conn.recv(1 << 16):
                if ended:
                    self.after += chunk
                elif chunk == b"end":
                    conn.sendall(b"bye")
                    conn.shutdown(socket.SHUT_WR)
                    ended = True
            self.saw_end.set()
        except OSError:
            pass
        conn.close()


@pytest.mark.parametrize("agreed", [True, False], ids=["server agreed", "base protocol"])
def test_moleway_ends_a_streams_directions_apart_only_when_the_server_agreed(moleway, agreed):
    fake = FlowFakeServer(window=None, bodies="binary, halfclose" if agreed else "binary")
    service = EndsWhenAsked()
    try:
        client, conn = start_against(fake, moleway, "--tcp", f"{service.port}:svc")
        assert "halfclose" in conn.ws.request_headers.get("X-Tunnel-Bodies", "")
        inbox = Inbox(conn)
        conn.send({"type": "tcp_open", "stream_id": "h1", "local_port": service.port})
        inbox.wait_for(lambda i: i.of("tcp_opened", "h1"), 10, "tcp_opened")
        conn.send(frame("h1", b"end"))
        if not agreed:
            inbox.wait_for(lambda i: i.of("tcp_close", "h1"), 10, "tcp_close at the service's end")
            assert echoed(inbox, "h1") == b"bye" and not inbox.of("tcp_shutdown")
            return
        inbox.wait_for(lambda i: i.of("tcp_shutdown", "h1"), 10, "tcp_shutdown at the service's end")
        assert echoed(inbox, "h1") == b"bye" and not inbox.of("tcp_close", "h1")
        # The service still hears us, and our end reaches it as its reader's end.
        conn.send(frame("h1", b"after its end"))
        conn.send({"type": "tcp_shutdown", "stream_id": "h1"})
        assert service.saw_end.wait(10), "the service never saw the end of what it reads"
        assert service.after == b"after its end"
        # Both directions ended: over on both sides, and nothing more is said.
        inbox.pump(0.5)
        assert not inbox.of("tcp_close", "h1")
    finally:
        fake.close()
        service.close()
