"""The live event stream "/api/events": framing, events, and dropping a
console that stops reading."""
import json
import time

import pytest

from admin_client import EventStream, cookie_of, login
from conftest import add_tunnel

CONNECTED = b'event: connected\ndata: {"status":"ok"}\n\n'


@pytest.fixture
def srv(start_server):
    return start_server()


@pytest.fixture
def token(srv):
    return cookie_of(login(srv))


def test_without_a_session_is_a_json_401(srv):
    s = EventStream(srv.port)
    try:
        assert s.status == 401
        assert s.headers["content-type"] == "application/json"
        assert json.loads(s.body) == {"error": "not logged in"}
    finally:
        s.close()


def test_framing_and_tunnel_events(srv, token, clients):
    name = 'say "hi" <b>100%</b> %s %d'
    tid = add_tunnel(srv.env["DB_PATH"], "EVNT1234", "event-token", name=name)
    s = EventStream(srv.port, token)
    try:
        assert s.status == 200
        assert s.headers["content-type"] == "text/event-stream"
        assert s.headers["cache-control"] == "no-cache"
        assert s.headers["x-accel-buffering"] == "no"
        s.read_until(lambda b: len(b) >= len(CONNECTED))
        assert s.body.startswith(CONNECTED)

        c = clients(srv, "event-token").connect()
        c.wait_type("connected")
        data = (
            '{"code":"EVNT1234","name":"say \\"hi\\" \\u003cb\\u003e100%\\u003c/b\\u003e %s %d",'
            f'"tunnel_id":"{tid}"}}'
        )
        online = f"event: tunnel_online\ndata: {data}\n\n".encode()
        s.read_until(lambda b: online in b)
        assert s.body == CONNECTED + online

        c.close()
        offline = f"event: tunnel_offline\ndata: {data}\n\n".encode()
        s.read_until(lambda b: offline in b)
        assert s.body == CONNECTED + online + offline
        assert s.events()[1][1]["name"] == name
    finally:
        s.close()


def test_console_that_stops_reading_is_dropped(srv, token, clients):
    """Events carry the tunnel name; with a very long one the stalled
    console's socket buffers fill after a few events, then its queue of 64,
    and it is dropped while the reading console keeps its stream."""
    name = "n" * (256 * 1024)
    add_tunnel(srv.env["DB_PATH"], "BULK1234", "bulk-token", name=name)
    reader = EventStream(srv.port, token)
    stalled = EventStream(srv.port, token, rcvbuf=4096)
    try:
        reader.read_until(lambda b: b.startswith(CONNECTED))

        def cycle():
            start = len(reader.body)
            c = clients(srv, "bulk-token").connect()
            c.wait_type("connected")
            c.close()
            reader.read_until(lambda b: b.find(b"event: tunnel_offline", start) >= 0, timeout=30)
            c.shutdown()

        # Buffers of a few MiB plus 64 queued events are far less than this.
        cycles = 60
        for _ in range(cycles):
            cycle()

        body = stalled.read_to_end(timeout=60)
        assert body.startswith(CONNECTED)
        got = body.count(b"event: tunnel_")
        assert 64 <= got < 2 * cycles, got
        # What it did get arrived whole and in order, only the rest is missing.
        names = [n for n, _ in stalled.events()]
        assert names[0] == "connected"
        assert names[1:] == ["tunnel_online", "tunnel_offline"] * (got // 2) + ["tunnel_online"] * (got % 2)

        cycle()
        assert len(reader.events()) == 1 + 2 * (cycles + 1)
    finally:
        reader.close()
        stalled.close()


def test_console_that_leaves_is_let_go_at_once(srv, token):
    """A console that closes its event stream is noticed without waiting for
    the next keep-alive: a stop right after it does not run into the
    shutdown's 10-second limit for open connections."""
    s = EventStream(srv.port, token)
    assert s.status == 200
    s.close()
    started = time.monotonic()
    assert srv.stop(timeout=20) == 0
    assert time.monotonic() - started < 8
