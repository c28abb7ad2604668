"""The tunnel client control channel: admission, duplicates, heartbeat, clean-up."""
import concurrent.futures
import re
import time

import pytest
import requests
import websockets

from conftest import add_tunnel, query_db
from tunnel_client import echo_handler

CODE = "AB12CD34"
TOKEN = "tok-AB12CD34-secret"


@pytest.fixture
def srv(start_server):
    s = start_server()
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN, name="demo")
    return s


@pytest.mark.parametrize(
    "query,status,body",
    [
        ("", 401, "Missing authentication key\n"),
        ("?key=", 401, "Missing authentication key\n"),
        (f"?key={CODE}", 403, "Invalid key: tunnel not found\n"),
        ("?key=unknown", 403, "Invalid key: tunnel not found\n"),
    ],
)
def test_admission_refusals(srv, query, status, body):
    r = requests.get(srv.base + "/ws" + query)
    assert (r.status_code, r.text) == (status, body)


@pytest.mark.parametrize("method,status", [("GET", 400), ("POST", 405)])
def test_plain_http_to_ws_with_valid_key_is_not_upgraded(srv, method, status):
    r = requests.request(method, srv.base + f"/ws?key={TOKEN}")
    assert r.status_code == status
    assert r.headers["Sec-Websocket-Version"] == "13"
    srv.wait_for_line(r"WebSocket upgrade failed: ")


def test_connect_and_disconnect_lifecycle(srv, clients):
    c = clients(srv, TOKEN).connect()
    hello = c.wait_type("connected")
    assert hello["tunnel_code"] == CODE
    assert hello["public_url"] == f"http://localhost:6639/{CODE}"
    assert re.fullmatch(r"127\.0\.0\.1:\d+", hello["client_ip"])
    db = srv.env["DB_PATH"]
    deadline = time.monotonic() + 5
    while query_db(db, "SELECT status FROM tunnel WHERE code=?", (CODE,))[0][0] != "online":
        assert time.monotonic() < deadline, "status never became online"
        time.sleep(0.05)
    c.close()
    deadline = time.monotonic() + 5
    while query_db(db, "SELECT status FROM tunnel WHERE code=?", (CODE,))[0][0] != "offline":
        assert time.monotonic() < deadline, "status never became offline"
        time.sleep(0.05)
    logs = query_db(db, "SELECT action, message, ip FROM tunnel_log WHERE tunnel_id=? ORDER BY action", (f"id-{CODE}",))
    ip = hello["client_ip"]
    assert logs == [("connect", f"client connected (IP: {ip})", ip), ("disconnect", f"client disconnected (IP: {ip})", ip)]


def test_duplicate_rejected_while_first_is_healthy(srv, clients):
    first = clients(srv, TOKEN, on_request=echo_handler).connect()
    first.wait_type("connected")
    second = clients(srv, TOKEN).connect()
    assert second.closed.wait(5)
    assert (second.close_code, second.close_reason) == (4010, "Tunnel already occupied by another connection")
    assert not any(m.get("type") == "connected" for m in second.messages)
    srv.wait_for_line(rf"Tunnel {CODE}: rejecting duplicate connection \(tunnel already active\)")
    # The first connection noticed nothing and still carries traffic.
    assert not first.closed.is_set()
    r = requests.get(srv.base + f"/{CODE}/still-here")
    assert r.status_code == 200 and r.json()["url"] == "/still-here"


def test_takeover_when_existing_socket_is_dead(start_server, clients):
    srv = start_server(DUPLICATE_PROBE_TIMEOUT=1)
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    first = clients(srv, TOKEN).connect()
    first.wait_type("connected")
    first.pause_reading()
    # Fill the socket buffers towards the silent client so that the probe
    # ping cannot be written in time.
    body = b"x" * (1 << 20)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=24)
    pending = [pool.submit(requests.post, srv.base + f"/{CODE}/upload", data=body, timeout=60) for _ in range(24)]
    time.sleep(2)
    second = clients(srv, TOKEN, on_request=echo_handler).connect()
    second.wait_type("connected", timeout=10)
    srv.wait_for_line(rf"Tunnel {CODE}: existing connection is dead \(ping probe failed: .+\), allowing takeover")
    # Requests that were waiting on the dead connection end with an error, not a hang.
    for f in pending:
        assert f.result(timeout=30).status_code == 502
    r = requests.get(srv.base + f"/{CODE}/after")
    assert r.status_code == 200 and r.json()["url"] == "/after"
    # The old session's clean-up leaves the tunnel online.
    time.sleep(0.5)
    assert query_db(srv.env["DB_PATH"], "SELECT status FROM tunnel WHERE code=?", (CODE,))[0][0] == "online"
    pool.shutdown()


def test_heartbeat_timeout_closes_with_4008(start_server, clients):
    srv = start_server(HEARTBEAT_PING_INTERVAL=1, HEARTBEAT_PONG_TIMEOUT=2)
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    c = clients(srv, TOKEN, answer_ping_frames=False, answer_json_pings=False).connect()
    c.wait_type("connected")
    deadline = time.monotonic() + 10
    while not c.closed.is_set() and time.monotonic() < deadline:
        c.send({"type": "chatter"})  # traffic that is no heartbeat answer
        time.sleep(0.2)
    assert c.closed.is_set()
    assert (c.close_code, c.close_reason) == (4008, "Heartbeat timeout")
    assert b"hb" in c.ping_frames
    srv.wait_for_line(rf"Tunnel {CODE} heartbeat timeout \(2s\), disconnecting")


def test_client_answering_only_json_pings_stays_connected(start_server, clients):
    srv = start_server(HEARTBEAT_PING_INTERVAL=1, HEARTBEAT_PONG_TIMEOUT=1)
    add_tunnel(srv.env["DB_PATH"], CODE, TOKEN)
    c = clients(srv, TOKEN, answer_ping_frames=False, answer_json_pings=True).connect()
    c.wait_type("connected")
    time.sleep(4.5)
    assert not c.closed.is_set()
    assert sum(1 for m in c.messages if m.get("type") == "ping") >= 3
    assert len(c.ping_frames) >= 3


def test_malformed_messages_are_ignored(srv, clients):
    c = clients(srv, TOKEN, on_request=echo_handler).connect()
    c.wait_type("connected")
    for raw in ["not json", "[1,2]", '"text"', '{"no_type": 1}', '{"type": 5}', '{"type": "response"}']:
        c.send(raw, raw=True)
    c._run(c.ws.send(b"\x05"))
    c._run(c.ws.send(b"\x09abc"))
    r = requests.get(srv.base + f"/{CODE}/ok")
    assert r.status_code == 200 and not c.closed.is_set()


def test_offered_deflate_is_answered_with_both_no_context_takeover(srv):
    import socket

    with socket.create_connection(("127.0.0.1", srv.port)) as s:
        s.sendall(
            (
                f"GET /ws?key={TOKEN} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n"
            ).encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0] == "HTTP/1.1 101 Switching Protocols"
    assert "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover" in lines
    assert not any(l.lower().startswith("sec-websocket-protocol") for l in lines)
