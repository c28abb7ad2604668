"""A scriptable visitor program for "/connect": asks for streams to a
tunnel's local ports and sends and receives their data frames."""
import asyncio
import base64
import json
import threading
import time

import websockets

from tunnel_client import frame, parse_frame


class VisitorClient:
    def __init__(self, ws_base, key, bodies=None):
        self.url = f"{ws_base}/connect" + (f"?key={key}" if key is not None else "")
        # The X-Tunnel-Bodies tokens asked for on the upgrade, and those the
        # server answered with (None for no header).
        self.bodies = bodies
        self.server_bodies = None
        self.messages = []  # JSON messages, and {"frame": (id, payload)} for data
        self.closed = threading.Event()
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.ws = None

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def connect(self):
        """Raises websockets' InvalidStatusCode on a refused upgrade."""
        self._run(self._connect())
        return self

    async def _connect(self):
        self.ws = await websockets.connect(
            self.url, ping_interval=None, ping_timeout=None, max_size=None, compression=None, close_timeout=1,
            extra_headers={"X-Tunnel-Bodies": self.bodies} if self.bodies else None,
        )
        self.server_bodies = self.ws.response_headers.get("X-Tunnel-Bodies")
        self._loop.create_task(self._read())

    async def _read(self):
        try:
            async for raw in self.ws:
                item = {"frame": parse_frame(raw)} if isinstance(raw, bytes) else json.loads(raw)
                with self._cond:
                    self.messages.append(item)
                    self._cond.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.set()
            with self._cond:
                self._cond.notify_all()

    def wait_for(self, predicate, timeout=10, what="message"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for m in self.messages:
                    if predicate(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout}s; got {self.messages[-5:]}")
                self._cond.wait(left)

    def wait_type(self, type_, timeout=10, **fields):
        return self.wait_for(
            lambda m: m.get("type") == type_ and all(m.get(k) == v for k, v in fields.items()),
            timeout, what=f"{type_} {fields}")

    def of_type(self, type_, **fields):
        with self._cond:
            return [m for m in self.messages
                    if m.get("type") == type_ and all(m.get(k) == v for k, v in fields.items())]

    def received(self, stream_id):
        """The payloads of every frame received for the stream, joined."""
        with self._cond:
            return b"".join(m["frame"][1] for m in self.messages if m.get("frame") and m["frame"][0] == stream_id)

    def wait_bytes(self, stream_id, n, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            got = self.received(stream_id)
            if len(got) >= n or time.monotonic() > deadline:
                return got
            with self._cond:
                self._cond.wait(0.05)

    def send(self, obj):
        self._run(self.ws.send(json.dumps(obj)))

    def send_binary(self, data):
        self._run(self.ws.send(data))

    def send_frame(self, stream_id, payload):
        self.send_binary(frame(stream_id, payload))

    def request(self, port, tunnel_code=None, subdomain=None, req_seq=None, early=None):
        """`early`: the stream's first bytes, sent with the request."""
        msg = {"type": "connect_request", "port": port}
        if early is not None:
            msg["early_b64"] = base64.b64encode(early).decode()
        if tunnel_code is not None:
            msg["tunnel_code"] = tunnel_code
        if subdomain is not None:
            msg["subdomain"] = subdomain
        if req_seq is not None:
            msg["req_seq"] = req_seq
        self.send(msg)

    def open_stream(self, port, tunnel_code, req_seq):
        """Asks for a stream and returns its connect_ready."""
        self.request(port, tunnel_code=tunnel_code, req_seq=req_seq)
        reply = self.wait_for(lambda m: m.get("req_seq") == req_seq, what=f"reply to {req_seq}")
        assert reply["type"] == "connect_ready", reply
        return reply

    def close_stream(self, stream_id):
        self.send({"type": "connect_close", "stream_id": stream_id})

    def close(self):
        if self.ws is not None and not self.closed.is_set():
            try:
                self._run(self.ws.close(), timeout=5)
            except Exception:
                pass
        self.closed.wait(5)

    def shutdown(self):
        try:
            if self.ws is not None and not self.closed.is_set():
                self._loop.call_soon_threadsafe(self.ws.transport.abort)
                self.closed.wait(5)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=5)
