"""moleway publishing a real web app with a WebSocket endpoint under a host
name (--subdomain) and on a port of its own (--http-port): plain requests
and WebSocket sessions reach the app, frame types kept, and either side can
end a session."""
import asyncio
import base64
import http
import os
import re
import threading

import pytest
import requests
import websockets

from flow_peers import FlowFakeServer, Inbox, frame
from test_moleway import KEY, moleway, online, publish, srv  # noqa: F401


class WebSocketApp:
    """The local app: /echo sends every message back; /bye closes the
    session after its first message; /hello is a plain page; other upgrade
    paths are refused with 403."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.headers = []
        threading.Thread(target=self._run, daemon=True).start()
        assert self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def handler(ws, path):
            if path == "/bye":
                await ws.recv()
                await ws.close(4001, "done")
                return
            async for msg in ws:
                await ws.send(msg)

        async def plain(path, headers):
            self.headers.append((path, headers))
            if headers.get("Upgrade", "").lower() != "websocket":
                return http.HTTPStatus.OK, [("Content-Type", "text/plain")], f"page {path}".encode()
            if path not in ("/echo", "/bye"):
                return http.HTTPStatus.FORBIDDEN, [], b"no sessions here\n"
            return None

        async def main():
            self.server = await websockets.serve(handler, "127.0.0.1", 0, process_request=plain)
            self.port = self.server.sockets[0].getsockname()[1]
            self.ready.set()
            await self.server.wait_closed()

        self.loop.run_until_complete(main())

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)


@pytest.fixture
def app():
    a = WebSocketApp()
    yield a
    a.close()


def published(moleway, srv, app):
    client = publish(moleway, srv, "--local", app.port, "--subdomain", " MyApp ", "--http-port")
    online(client)
    sub = client.wait_for_line(r"  Subdomain: (https://\S+) -> http://127\.0\.0\.1:\d+$").group(1)
    port_url = client.wait_for_line(r"  HTTP port: (http://\S+) -> http://127\.0\.0\.1:\d+$").group(1)
    return client, sub, int(re.search(r":(\d+)$", port_url).group(1))


def session(url, messages, wait=10, **connect):
    """Sends each message on a new session: (what came back, None), or
    (None, the close code or 0 without a close frame) once the other side
    ends the session first."""
    async def run():
        got = []
        async with websockets.connect(url, open_timeout=10, **connect) as ws:
            for m in messages:
                await ws.send(m)
                got.append(await asyncio.wait_for(ws.recv(), wait))
            return got, None
    try:
        return asyncio.run(run())
    except websockets.ConnectionClosed as e:
        return None, e.rcvd.code if e.rcvd else 0


def test_web_app_under_its_host_name_and_its_own_port(srv, moleway, app):
    client, sub_url, http_port = published(moleway, srv, app)
    assert sub_url.startswith("https://myapp.")
    base = sub_url[len("https://myapp."):]
    sub_port = int(srv.env["SUBDOMAIN_PORT"])

    r = requests.get(f"http://127.0.0.1:{sub_port}/hello?x=1", headers={"Host": f"myapp.{base}"}, timeout=10)
    assert r.status_code == 200 and r.text == "page /hello?x=1"
    r = requests.get(f"http://127.0.0.1:{http_port}/hello", timeout=10)
    assert r.status_code == 200 and r.text == "page /hello"

    messages = ["text message", b"\x00\xffbinary"]
    # The HTTP port always goes through the tunnel; the host name, for a
    # client on this machine serving a loopback address, straight to the app.
    assert session(f"ws://127.0.0.1:{http_port}/echo", messages) == (messages, None)
    assert session(f"ws://myapp.{base}:{sub_port}/echo", messages, host="127.0.0.1", port=sub_port) == (messages, None)
    assert "sent beyond its window" not in client.output()


def test_either_side_ends_a_session_carried_by_moleway(srv, moleway, app):
    client, _, http_port = published(moleway, srv, app)
    # The app closes: the visitor's session ends.
    assert session(f"ws://127.0.0.1:{http_port}/bye", ["last"])[0] is None
    # The app refuses the upgrade: the visitor is let go at once (well
    # within the server's 10 s wait for the stream to open), and the tunnel
    # goes on serving.
    assert session(f"ws://127.0.0.1:{http_port}/refused", ["hello"], wait=5)[0] is None
    client.wait_for_line(r"WebSocket session /refused: the local app at \S+ did not take the WebSocket upgrade")
    assert session(f"ws://127.0.0.1:{http_port}/echo", ["still"]) == (["still"], None)
    # What moleway told the app about the visitor.
    path, headers = next((p, h) for p, h in app.headers if p == "/echo")
    assert headers["X-Forwarded-Proto"] == "http" and headers["Host"].startswith("127.0.0.1:")


@pytest.mark.parametrize("agreed", [False, True], ids=["server without wsframes", "server with them"])
def test_session_messages_go_as_data_frames_only_when_the_server_agreed(moleway, app, agreed):
    """Against a stand-in server: moleway asks for the token, and carries a
    session's messages as data frames (kind byte first) where the server
    agreed, as ws_data where it did not, either way in the order sent."""
    fake = FlowFakeServer(window=4 * 1024 * 1024, bodies="binary, wsframes" if agreed else None)
    moleway("--server", f"ws://127.0.0.1:{fake.port}", "--key", KEY, "--local", app.port)
    conn = fake.next_connection()
    assert conn.ws.request_headers.get("X-Tunnel-Bodies") == "binary, charset, early, halfclose, wsframes, requestframes, bigframes"
    inbox = Inbox(conn)
    sid = "ab12cd34"
    conn.send({"type": "ws_upgrade", "stream_id": sid, "method": "GET", "url": "/echo", "headers": {},
               "host": "example.test", "routing_mode": "http_port"})
    inbox.wait_for(lambda i: i.of("tcp_opened", sid), 10, "tcp_opened")

    messages = [(1, "héllo".encode()), (2, b"\x00\xff"), (2, b""), (1, b""), (2, os.urandom(300_000))]
    for n, (kind, raw) in enumerate(messages, 1):
        if agreed:
            conn.send(frame(sid, bytes([kind]) + raw))
            inbox.wait_for(lambda i: len(i.frame_data.get(sid, [])) >= n, 10, f"echo {n}")
        else:
            conn.send({"type": "ws_data", "stream_id": sid, "msg_type": kind, "data": base64.b64encode(raw).decode()})
            inbox.wait_for(lambda i: len(i.of("ws_data", sid)) >= n, 10, f"echo {n}")
    if agreed:
        assert [(p[0], p[1:]) for p in inbox.frame_data[sid]] == messages
        assert not inbox.of("ws_data")
    else:
        assert [(m["msg_type"], base64.b64decode(m["data"])) for m in inbox.of("ws_data", sid)] == messages
        assert sid not in inbox.frame_data
