"""Visitor streams through "/connect": admission by auth token, stream
requests and their errors, frames passed through unchanged, and the
clean-ups when either side goes away."""
import os
import re
import sqlite3

import pytest
import requests

from conftest import add_tunnel
from tcp_services import EchoServer
from tunnel_client import frame
from visitor_client import VisitorClient

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
VISITOR_ID = r"v[0-9a-f]{7,8}"


@pytest.fixture
def visitors():
    made = []

    def make(srv, key):
        v = VisitorClient(f"ws://127.0.0.1:{srv.port}", key)
        made.append(v)
        return v.connect()

    yield make
    for v in made:
        v.shutdown()


@pytest.fixture
def echo():
    with EchoServer() as e:
        yield e


def tunnel(srv, clients, key, **kwargs):
    client = clients(srv, key, **kwargs).connect()
    client.wait_type("connected")
    return client


def start_with_subdomain(start_server, code, key, subdomain):
    """A server whose restored subdomain map sends `subdomain` to `code`."""
    first = start_server()
    db = first.env["DB_PATH"]
    add_tunnel(db, code, key)
    con = sqlite3.connect(db)
    con.execute("INSERT INTO tunnel_subdomain (id, tunnel_code, subdomain, local_port, created_at)"
                " VALUES ('sd1', ?, ?, 80, '2025-01-01T00:00:00Z')", (code, subdomain))
    con.commit()
    con.close()
    assert first.stop() == 0
    return start_server()


def test_connect_admits_only_a_tunnel_auth_token(start_server, visitors):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "VIS12345", "vis-key")
    for path, status, body in [
        ("/connect", 401, "Unauthorized: key (auth_token) is required\n"),
        ("/connect?key=", 401, "Unauthorized: key (auth_token) is required\n"),
        ("/connect?key=nope", 403, "Forbidden: invalid auth_token\n"),
        ("/connect?key=VIS12345", 403, "Forbidden: invalid auth_token\n"),  # the code is no key
    ]:
        r = requests.get(srv.base + path, timeout=10)
        assert (r.status_code, r.text) == (status, body), path

    v = visitors(srv, "vis-key")
    assert v.wait_type("connect_welcome") == {"type": "connect_welcome", "message": "Connected to tunnel server"}
    srv.wait_for_line(STAMP + r"Visitor connected: 127\.0\.0\.1:\d+ \(auth for tunnel VIS12345\)$")


def test_stream_requests_that_cannot_be_served_get_connect_error(start_server, clients, visitors):
    srv = start_server()
    db = srv.env["DB_PATH"]
    for code, key in [("OWN12345", "own-key"), ("OTH12345", "other-key"), ("OFF12345", "off-key")]:
        add_tunnel(db, code, key)
    own = tunnel(srv, clients, "own-key")
    tunnel(srv, clients, "other-key")
    v = visitors(srv, "own-key")
    cases = [
        ({"port": 0, "tunnel_code": "OWN12345"}, "port is required"),
        ({"tunnel_code": "OWN12345"}, "port is required"),
        ({"port": "22", "tunnel_code": "OWN12345"}, "port is required"),
        ({"port": 22}, "tunnel not found or offline (subdomain=, code=)"),
        ({"port": 22, "tunnel_code": "NOPE0000"}, "tunnel not found or offline (subdomain=, code=NOPE0000)"),
        ({"port": 22, "tunnel_code": "OFF12345"}, "tunnel not found or offline (subdomain=, code=OFF12345)"),
        ({"port": 22, "tunnel_code": "own12345"}, "tunnel not found or offline (subdomain=, code=own12345)"),
        ({"port": 22, "subdomain": " NoSuch ", "tunnel_code": "OWN12345"},
         "tunnel not found or offline (subdomain=nosuch, code=OWN12345)"),
        ({"port": 22, "tunnel_code": "OTH12345"}, "access denied: auth_token does not match tunnel OTH12345"),
    ]
    for i, (fields, _) in enumerate(cases):
        v.send(dict(fields, type="connect_request", req_seq=f"case-{i}"))
    for i, (fields, message) in enumerate(cases):
        reply = v.wait_for(lambda m: m.get("req_seq") == f"case-{i}", what=f"reply to {fields}")
        assert reply == {"type": "connect_error", "message": message, "req_seq": f"case-{i}"}, fields

    v.send({"type": "connect_request", "port": 0, "req_seq": 7})
    assert v.wait_for(lambda m: m.get("type") == "connect_error" and "req_seq" not in m) == {
        "type": "connect_error", "message": "port is required"}
    assert not own.of_type("tcp_open"), "no stream may be opened for a refused request"


def test_streams_carry_bytes_end_to_end(start_server, clients, visitors, echo):
    """Two streams over one visitor, one found by subdomain (trimmed and
    lowered, and winning over the code), reach the tunnel's local service
    and carry data both ways; the visitor closes one of them."""
    srv = start_with_subdomain(start_server, "E2E12345", "e2e-key", "myapp")
    client = tunnel(srv, clients, "e2e-key", tcp_targets={22: echo.port, 5432: echo.port})
    v = visitors(srv, "e2e-key")

    v.request(22, subdomain="  MyApp ", tunnel_code="IGNORED0", req_seq="a")
    v.request(5432, tunnel_code="E2E12345", req_seq="b")
    a = v.wait_for(lambda m: m.get("req_seq") == "a")
    b = v.wait_for(lambda m: m.get("req_seq") == "b")
    assert a["type"] == b["type"] == "connect_ready"
    assert (a["port"], b["port"]) == (22, 5432)
    assert re.fullmatch(VISITOR_ID, a["stream_id"]) and re.fullmatch(VISITOR_ID, b["stream_id"])
    opens = {m["stream_id"]: m["local_port"] for m in client.of_type("tcp_open")}
    assert opens == {a["stream_id"]: 22, b["stream_id"]: 5432}
    srv.wait_for_line(STAMP + rf"Visitor stream {a['stream_id']}: tunnel E2E12345 -> localhost:22$")

    big = os.urandom(3 * 1024 * 1024)
    for i in range(0, len(big), 100_000):
        v.send_frame(a["stream_id"], big[i:i + 100_000])
    v.send_frame(b["stream_id"], b"hello")
    assert v.wait_bytes(a["stream_id"], len(big), timeout=30) == big
    assert v.wait_bytes(b["stream_id"], 5) == b"hello"

    v.close_stream(b["stream_id"])
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == b["stream_id"])
    srv.wait_for_line(STAMP + rf"Visitor stream {b['stream_id']} closed by visitor$")
    v.close_stream("v0000000")  # unknown: nothing happens
    v.send_frame(a["stream_id"], b"still open")
    assert v.wait_bytes(a["stream_id"], len(big) + 10)[len(big):] == b"still open"
    assert "v0000000" not in srv.output()


def test_streams_are_private_to_their_visitor_and_tunnel(start_server, clients, visitors):
    """Another visitor can neither write to nor close a stream it does not
    own, and another tunnel's frames never reach it."""
    srv = start_server()
    db = srv.env["DB_PATH"]
    add_tunnel(db, "PRV12345", "prv-key")
    add_tunnel(db, "BBB12345", "bbb-key")
    own = tunnel(srv, clients, "prv-key")
    other_tunnel = tunnel(srv, clients, "bbb-key")
    owner = visitors(srv, "prv-key")
    intruder = visitors(srv, "prv-key")

    owner.request(22, tunnel_code="PRV12345", req_seq="mine")
    sid = own.wait_type("tcp_open")["stream_id"]
    own.send({"type": "tcp_opened", "stream_id": sid})
    owner.wait_type("connect_ready", req_seq="mine")

    intruder.send_frame(sid, b"intruder")
    intruder.close_stream(sid)
    intruder.request(23, tunnel_code="PRV12345", req_seq="barrier")  # handled after the two above
    own.wait_for(lambda m: m.get("type") == "tcp_open" and m.get("local_port") == 23)
    owner.send_frame(sid, b"owner")
    own.wait_for(lambda m: "binary" in m)
    assert own.frames(sid) == [b"owner"]
    assert not own.of_type("tcp_close", stream_id=sid)

    other_tunnel.send_binary(frame(sid, b"from another tunnel"))
    other_tunnel.send({"type": "tcp_register", "services": []})
    other_tunnel.wait_type("tcp_registered")  # its frame has been handled
    own.send_binary(frame(sid, b"from its tunnel"))
    assert owner.wait_bytes(sid, 15) == b"from its tunnel"


def test_visitor_disconnect_closes_its_streams_on_the_tunnel(start_server, clients, visitors):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "VDC12345", "vdc-key")
    client = tunnel(srv, clients, "vdc-key")
    v = visitors(srv, "vdc-key")
    for i in range(3):
        v.request(22, tunnel_code="VDC12345", req_seq=str(i))
    ids = [client.wait_nth("tcp_open", i)["stream_id"] for i in range(3)]
    for sid in ids:
        client.send({"type": "tcp_opened", "stream_id": sid})
    for i in range(3):
        v.wait_type("connect_ready", req_seq=str(i))

    v.shutdown()  # the socket goes away without a close frame
    for sid in ids:
        client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid)
    srv.wait_for_line(STAMP + r"Cleaned up 3 visitor streams for disconnected visitor$")
    srv.wait_for_line(STAMP + r"Visitor disconnected: 127\.0\.0\.1:\d+$")


def test_tunnel_side_ends_are_passed_to_the_visitor(start_server, clients, visitors):
    """The tunnel closing one stream, then disconnecting, is told to the
    visitor stream by stream; the visitor connection itself stays."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "TDC12345", "tdc-key")
    client = tunnel(srv, clients, "tdc-key")
    v = visitors(srv, "tdc-key")
    for i in range(3):
        v.request(22, tunnel_code="TDC12345", req_seq=str(i))
    ids = [client.wait_nth("tcp_open", i)["stream_id"] for i in range(3)]
    for sid in ids:
        client.send({"type": "tcp_opened", "stream_id": sid})
    for i in range(3):
        v.wait_type("connect_ready", req_seq=str(i))

    client.send({"type": "tcp_close", "stream_id": ids[0]})
    assert v.wait_type("connect_close", stream_id=ids[0]) == {
        "type": "connect_close", "stream_id": ids[0], "message": "stream closed by tunnel"}
    v.send_frame(ids[0], b"after close")
    v.send_frame(ids[1], b"still open")
    client.wait_for(lambda m: "binary" in m)
    assert client.frames() == [b"still open"]

    client.drop()
    for sid in ids[1:]:
        assert v.wait_type("connect_close", stream_id=sid)["message"] == "tunnel disconnected"
    srv.wait_for_line(STAMP + r"Cleaned up 2 visitor streams for tunnel TDC12345 disconnect$")
    assert len(v.of_type("connect_close")) == 3
    v.request(22, tunnel_code="TDC12345", req_seq="later")
    assert v.wait_for(lambda m: m.get("req_seq") == "later")["message"] == (
        "tunnel not found or offline (subdomain=, code=TDC12345)")


def test_unconfirmed_visitor_stream_times_out_after_fifteen_seconds(start_server, clients, visitors):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "VTO12345", "vto-key")
    client = tunnel(srv, clients, "vto-key")
    v = visitors(srv, "vto-key")
    v.request(3306, tunnel_code="VTO12345", req_seq="slow")
    sid = client.wait_type("tcp_open")["stream_id"]
    reply = v.wait_for(lambda m: m.get("req_seq") == "slow", timeout=30)
    assert reply == {"type": "connect_error", "req_seq": "slow", "stream_id": sid,
                     "message": "connection timeout - local service may not be available on port 3306"}
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid)
    # The stream is gone: a late confirmation and frames go nowhere.
    client.send({"type": "tcp_opened", "stream_id": sid})
    client.send_binary(frame(sid, b"late"))
    v.send_frame(sid, b"late too")
    v.request(0, req_seq="barrier")  # answered after the frame was handled
    v.wait_for(lambda m: m.get("req_seq") == "barrier")
    client.send({"type": "tcp_register", "services": []})
    client.wait_type("tcp_registered")
    assert v.received(sid) == b"" and client.frames(sid) == []
