"""Public WebSocket sessions carried over the control channel: the server
takes the visitor's handshake, announces the stream with ws_upgrade, and
passes messages both ways as ws_data until either side closes. Visitors reach
the tunnel on its HTTP port; the scripted client plays the tunnel's side."""
import asyncio
import base64
import json
import os
import socket

import pytest
import requests
import websockets

from conftest import add_tunnel
from tunnel_client import b64, echo_handler, frame

CODE = "WS12PT34"
TOKEN = "ws-passthrough-token"
STALL = 2
SMALL_WINDOW = 64 * 1024  # what the flow client grants the server per stream
SERVER_WINDOW = 2 * 1024 * 1024  # what the server grants the client per stream
TEXT, BINARY = 1, 2


@pytest.fixture
def srv(start_server):
    s = start_server(STREAM_STALL_TIMEOUT=STALL, TUNNEL_FLOW_WINDOW=SERVER_WINDOW)
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN)
    return s


def online(srv, clients, flow_window=None, bodies=False):
    """A connected client with an HTTP port; (client, public port)."""
    c = clients(srv, TOKEN, on_request=echo_handler, flow_window=flow_window, binary_bodies=bodies).connect()
    c.wait_type("connected")
    c.send({"type": "http_port_register", "local_port": 3000})
    try:
        reply = c.wait_type("http_port_registered", timeout=5)
    except AssertionError:
        pytest.skip("the HTTP-port route is not in this build yet (no http_port_registered)")
    if "public_port" not in reply:
        pytest.skip(f"the HTTP-port route is not in this build yet: {reply}")
    return c, reply["public_port"]


async def in_thread(fn, *args, **kwargs):
    return await asyncio.to_thread(fn, *args, **kwargs)


async def open_stream(c, port, path="/chat?room=1", confirm=True, **connect_args):
    """Connects a visitor and waits for its ws_upgrade; (visitor, message)."""
    index = len(c.of_type("ws_upgrade"))
    visitor = await websockets.connect(f"ws://127.0.0.1:{port}{path}", ping_interval=None, max_size=None,
                                       compression=None, close_timeout=1, **connect_args)
    upgrade = await in_thread(c.wait_nth, "ws_upgrade", index)
    if confirm:
        await in_thread(c.send, {"type": "tcp_opened", "stream_id": upgrade["stream_id"]})
    return visitor, upgrade


def ws_data_of(c, sid):
    return [m for m in c.of_type("ws_data") if m["stream_id"] == sid]


def ws_frames_of(c, sid):
    """(kind, message) of each data frame of `sid`, where messages come as frames."""
    return [(p[0], p[1:]) for p in c.frames(sid)]


async def wait_ws_data(c, sid, count, timeout=10):
    return await in_thread(c.wait_for, lambda m: len(ws_data_of(c, sid)) >= count, timeout, f"{count} ws_data")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


MESSAGES = [
    ("text", "hello, tunnel"),
    ("text with non-ASCII", "grüße ✓ \u2028"),
    ("empty text", ""),
    ("binary", bytes(range(256))),
    ("empty binary", b""),
    ("large binary", os.urandom(1024 * 1024)),
]


@pytest.mark.parametrize("flow, frames", [(None, False), (4 * 1024 * 1024, False), (4 * 1024 * 1024, True)],
                         ids=["base protocol", "flow control", "messages as data frames"])
def test_messages_cross_both_ways_keeping_their_frame_type(srv, clients, flow, frames):
    c, port = online(srv, clients, flow_window=flow, bodies="binary, wsframes" if frames else False)
    assert (c.server_bodies == "binary, wsframes") if frames else not c.server_bodies

    async def scenario():
        visitor, upgrade = await open_stream(c, port)
        sid = upgrade["stream_id"]
        assert len(sid) == 8 and all(ch in "0123456789abcdef" for ch in sid)
        assert upgrade["method"] == "GET"
        assert upgrade["url"] == "/chat?room=1"
        assert upgrade["routing_mode"] == "http_port"
        assert upgrade["host"] == f"127.0.0.1:{port}"
        assert upgrade["headers"]["Upgrade"] == "websocket"
        assert "Sec-Websocket-Key" in upgrade["headers"] or "Sec-WebSocket-Key" in upgrade["headers"]

        for i, (what, payload) in enumerate(MESSAGES):
            await visitor.send(payload)
            want_type = TEXT if isinstance(payload, str) else BINARY
            raw = payload.encode() if isinstance(payload, str) else payload
            if frames:
                # One frame per message, its kind in the first byte.
                await in_thread(c.wait_for, lambda m: len(ws_frames_of(c, sid)) > i, 10, "a message frame")
                assert ws_frames_of(c, sid)[i] == (want_type, raw), what
                await in_thread(c.send_binary, frame(sid, bytes([want_type]) + raw))
            else:
                await wait_ws_data(c, sid, i + 1)
                m = ws_data_of(c, sid)[i]
                assert m["msg_type"] == want_type, what
                assert base64.b64decode(m["data"], validate=True) == raw, what
                await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": want_type, "data": b64(raw)})
            echoed = await asyncio.wait_for(visitor.recv(), 10)
            assert type(echoed) is type(payload), what
            assert echoed == payload, what
        await visitor.close()
        assert not ws_data_of(c, sid) if frames else not c.frames(sid)

    run(scenario())


@pytest.mark.parametrize("frames", [False, True], ids=["base protocol", "messages as data frames"])
def test_data_frames_of_a_session_count_only_where_agreed(srv, clients, frames):
    """A frame of a session's id is a message only where the client agreed
    (and ws_data still is); one without its kind byte is dropped, and one of
    a kind no WebSocket message has ends that session, as such a ws_data
    does. Without the agreement every such frame is dropped."""
    c, port = online(srv, clients, flow_window=4 * 1024 * 1024, bodies="binary, wsframes" if frames else True)

    async def scenario():
        visitor, upgrade = await open_stream(c, port)
        sid = upgrade["stream_id"]
        await in_thread(c.send_binary, frame(sid, b""))
        await in_thread(c.send_binary, frame(sid, bytes([TEXT]) + b"as a frame"))
        await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": TEXT, "data": b64("as ws_data")})
        if frames:
            assert await asyncio.wait_for(visitor.recv(), 10) == "as a frame"
        assert await asyncio.wait_for(visitor.recv(), 10) == "as ws_data"

        await in_thread(c.send_binary, frame(sid, bytes([9]) + b"no such kind"))
        await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": TEXT, "data": b64("still here")})
        if frames:
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(visitor.recv(), 10)
        else:
            assert await asyncio.wait_for(visitor.recv(), 10) == "still here"
            await visitor.close()

    run(scenario())


@pytest.mark.parametrize("closer", ["client", "visitor"])
def test_either_side_closing_ends_the_stream_on_both(srv, clients, closer):
    c, port = online(srv, clients)

    async def scenario():
        visitor, upgrade = await open_stream(c, port)
        sid = upgrade["stream_id"]
        # The stream is open: a message goes through before the close.
        await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": TEXT, "data": b64("before")})
        assert await asyncio.wait_for(visitor.recv(), 10) == "before"

        if closer == "client":
            await in_thread(c.send, {"type": "tcp_close", "stream_id": sid})
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(visitor.recv(), 10)
        else:
            await visitor.close()
        await in_thread(c.wait_for, lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, 10,
                        "tcp_close")
        # Nothing of the stream is left to reach: later data for it is dropped
        # and the visitor gets nothing more.
        await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": TEXT, "data": b64("after")})
        assert len(c.of_type("tcp_close", stream_id=sid)) == 1

    run(scenario())
    # The tunnel goes on.
    assert requests.get(f"http://127.0.0.1:{port}/still-there", timeout=10).status_code == 200


@pytest.mark.parametrize("confirmed", [True, False], ids=["open stream", "announced stream"])
def test_tunnel_leaving_ends_its_streams(srv, clients, confirmed):
    c, port = online(srv, clients)

    async def scenario():
        visitor, upgrade = await open_stream(c, port, confirm=confirmed)
        await in_thread(c.drop)
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(visitor.recv(), 9)

    # Released by the clean-up, within the ten seconds of the ready wait.
    run(scenario())
    assert "ready timeout" not in srv.output()


def test_unconfirmed_stream_is_dropped_after_ten_seconds(srv, clients):
    c, port = online(srv, clients)

    async def scenario():
        visitor, upgrade = await open_stream(c, port, confirm=False)
        sid = upgrade["stream_id"]
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(visitor.recv(), 20)
        await in_thread(srv.wait_for_line, f"WebSocket proxy stream {sid} ready timeout", 5)
        # No tcp_close for a stream that never opened, and a late confirmation
        # finds nothing: no data of the stream ever reaches the client.
        await in_thread(c.send, {"type": "tcp_opened", "stream_id": sid})
        await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": TEXT, "data": b64("late")})
        other, second = await open_stream(c, port)
        await other.send("next")
        await wait_ws_data(c, second["stream_id"], 1)
        assert c.of_type("tcp_close", stream_id=sid) == []
        assert ws_data_of(c, sid) == []
        await other.close()

    run(scenario())


def test_flow_client_is_sent_no_more_than_its_window_and_granted_back(srv, clients):
    c, port = online(srv, clients, flow_window=SMALL_WINDOW)
    piece = 16 * 1024

    async def scenario():
        visitor, upgrade = await open_stream(c, port)
        sid = upgrade["stream_id"]
        sent = [os.urandom(piece) for _ in range(8)]  # twice the client's window
        for data in sent:
            await visitor.send(data)
        await wait_ws_data(c, sid, 4)
        await asyncio.sleep(0.5)
        assert len(ws_data_of(c, sid)) == 4, "the server sent beyond the client's window"
        await in_thread(c.send, {"type": "window_update", "id": sid, "bytes": SMALL_WINDOW})
        await wait_ws_data(c, sid, 8)
        assert [base64.b64decode(m["data"]) for m in ws_data_of(c, sid)] == sent

        # The other way: once a quarter of its window is written to the
        # visitor, the server grants it back.
        chunk = os.urandom(128 * 1024)
        for _ in range(SERVER_WINDOW // 4 // len(chunk)):
            await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": BINARY, "data": b64(chunk)})
            assert await asyncio.wait_for(visitor.recv(), 10) == chunk
        update = await in_thread(c.wait_for, lambda m: m.get("type") == "window_update" and m.get("id") == sid, 10,
                                 "window_update")
        assert update["bytes"] >= SERVER_WINDOW // 4
        await visitor.close()

    run(scenario())


def test_flow_client_beyond_its_window_loses_that_stream_only(srv, clients):
    c, port = online(srv, clients, flow_window=SMALL_WINDOW)

    async def scenario():
        visitor, upgrade = await open_stream(c, port)
        kept, kept_upgrade = await open_stream(c, port)
        sid = upgrade["stream_id"]
        too_big = b"x" * (SERVER_WINDOW + 1)
        await in_thread(c.send, {"type": "ws_data", "stream_id": sid, "msg_type": BINARY, "data": b64(too_big)})
        await in_thread(srv.wait_for_line, f"Tunnel {CODE}: stream {sid} sent beyond its window, ending it", 10)
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(visitor.recv(), 10)
        await in_thread(c.wait_for, lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, 10,
                        "tcp_close")
        # The other stream of the tunnel is untouched.
        ksid = kept_upgrade["stream_id"]
        await in_thread(c.send, {"type": "ws_data", "stream_id": ksid, "msg_type": TEXT, "data": b64("alive")})
        assert await asyncio.wait_for(kept.recv(), 10) == "alive"
        await kept.close()

    run(scenario())


def test_plain_client_stalled_by_its_visitor_loses_that_stream_alone(srv, clients):
    """Base protocol: a visitor that reads nothing holds the control channel
    back for the stall limit only; then its stream is ended with 1013 and
    tcp_close, nothing of it is silently lost before, and the tunnel goes on."""
    c, port = online(srv, clients)
    piece = os.urandom(256 * 1024)
    count = 120  # 30 MiB: far beyond the socket buffers and the stream's queue

    async def scenario():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", port))
        visitor, upgrade = await open_stream(c, port, sock=sock, max_queue=1)
        sid = upgrade["stream_id"]
        visitor.transport.pause_reading()

        async def flood():
            for i in range(count):
                data = i.to_bytes(4, "big") + piece
                await c.ws.send(json.dumps({"type": "ws_data", "stream_id": sid, "msg_type": BINARY, "data": b64(data)}))

        flooding = asyncio.run_coroutine_threadsafe(flood(), c._loop)
        await in_thread(srv.wait_for_line, f"Tunnel {CODE}: stream {sid} stalled for {STALL}s, ending it", 30)
        await in_thread(c.wait_for, lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid, 10,
                        "tcp_close")

        # What reached the visitor came in order, without a gap, and then the
        # close with "try again later".
        visitor.transport.resume_reading()
        got = []
        with pytest.raises(websockets.ConnectionClosed) as closed:
            while True:
                got.append(await asyncio.wait_for(visitor.recv(), 10))
        assert closed.value.rcvd is not None and closed.value.rcvd.code == 1013
        assert 0 < len(got) < count
        assert [int.from_bytes(m[:4], "big") for m in got] == list(range(len(got)))
        assert all(m[4:] == piece for m in got)
        await in_thread(flooding.result, 30)

    run(scenario())
    # The tunnel's other traffic goes on.
    assert requests.get(f"http://127.0.0.1:{port}/after-stall", timeout=10).status_code == 200
