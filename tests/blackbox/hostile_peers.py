"""Peers of moleway that misbehave on purpose: a local web app that answers
with whatever bytes a test gives it, and a stand-in for the tunnel server
that accepts moleway's control connection and sends whatever a test wants."""
import asyncio
import base64
import json
import queue
import socket
import threading
import time

import websockets


class RawHttpApp:
    """A local web app on raw sockets. Every request is read whole (head and
    declared body) and answered with `answers[path]`: bytes, or a callable
    taking (socket, body) that writes the answer itself. The connection is
    closed afterwards, unless the answer is a callable that returns "hold":
    then it stays open until close()."""

    def __init__(self, answers):
        self.answers = answers
        self.paths = []
        self._held = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None, None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            body += chunk
        return path, body

    def _serve(self, conn):
        conn.settimeout(20)
        hold = False
        try:
            path, body = self._read_request(conn)
            if path is None:
                return
            self.paths.append(path)
            answer = self.answers.get(path.split("?")[0], b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            if callable(answer):
                hold = answer(conn, body) == "hold"
            else:
                conn.sendall(answer)
        except OSError:
            pass
        finally:
            if hold:
                self._held.append(conn)
            else:
                conn.close()

    def close(self):
        self.sock.close()
        for conn in self._held:
            conn.close()


class FakeConnection:
    """One control connection moleway opened to the fake server."""

    def __init__(self, ws, loop):
        self.ws = ws
        self.loop = loop
        self.path = ws.path
        self.inbox = queue.Queue()
        self.closed = threading.Event()
        # request id -> type of moleway's first message for it ("response":
        # whole, "response_start": streamed), as reply_to() saw it
        self.shapes = {}

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def send(self, message, timeout=10):
        """Sends text (str, or a dict as JSON) or a binary message (bytes)."""
        if isinstance(message, dict):
            message = json.dumps(message)
        self._run(self.ws.send(message), timeout)

    def send_raw(self, data):
        """Writes bytes to the connection as they are, past the WebSocket
        framing, to say what no well-formed sender would."""
        self.loop.call_soon_threadsafe(self.ws.transport.write, data)

    def next_message(self, timeout):
        return self.inbox.get(timeout=timeout)

    def reply_to(self, request_id, timeout=10.0):
        """(status, body) of moleway's answer to `request_id`, whole or
        streamed (pieces in JSON or binary frames); other messages are
        skipped."""
        deadline = time.monotonic() + timeout
        status, body = None, b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no complete answer to {request_id} within {timeout} s")
            try:
                raw = self.inbox.get(timeout=left)
            except queue.Empty:
                continue
            if isinstance(raw, bytes):
                # An answer piece as a binary frame ([L][id][bytes]), from a
                # moleway this server agreed binary bodies with.
                if raw and raw[1:1 + raw[0]] == request_id.encode():
                    body += raw[1 + raw[0]:]
                continue
            msg = json.loads(raw)
            if msg.get("id") != request_id:
                continue
            self.shapes.setdefault(request_id, msg["type"])
            if msg["type"] == "response":
                return msg.get("status_code"), base64.b64decode(msg.get("body", ""))
            if msg["type"] == "response_start":
                status = msg.get("status_code")
            elif msg["type"] == "response_chunk":
                body += base64.b64decode(msg.get("chunk_b64", ""))
            elif msg["type"] == "response_end":
                return status, body


class FakeTunnelServer:
    """Accepts WebSocket connections on a loopback port and hands each to the
    test through next_connection(). With `bodies`, the upgrade's answer
    agrees to those tokens of the bodies extension (X-Tunnel-Bodies)."""

    def __init__(self, bodies=None):
        self.loop = asyncio.new_event_loop()
        self._connections = queue.Queue()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                websockets.serve(self._handle, "127.0.0.1", 0, max_size=None, compression=None,
                                 ping_interval=None, close_timeout=1,
                                 extra_headers={"X-Tunnel-Bodies": bodies} if bodies else None)
            )
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise AssertionError("the fake server did not start")

    async def _handle(self, ws, path=None):
        conn = FakeConnection(ws, self.loop)
        self._connections.put(conn)
        try:
            async for message in ws:
                conn.inbox.put(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.closed.set()

    def next_connection(self, timeout=15.0):
        try:
            return self._connections.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"moleway did not connect within {timeout} s") from None

    def close(self):
        async def shut():
            self.server.close()
            await self.server.wait_closed()

        try:
            asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
