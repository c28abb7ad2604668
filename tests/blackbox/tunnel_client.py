"""A scriptable tunnel client for black-box tests of the control channel.

It runs its own asyncio loop in a thread and is driven synchronously from
tests. It can answer relayed requests whole or streamed, stay silent, answer
only JSON pings, or drop its socket without a close frame; edge cases that a
well-behaved client never produces are produced on purpose here.

With `tcp_targets` it also behaves like the real client for TCP streams: a
`tcp_open` for a mapped local port is connected to a local TCP service and
confirmed with `tcp_opened`, and bytes are piped both ways as data frames.
"""
import asyncio
import base64
import json
import struct
import threading
import time

import websockets


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


def frame(stream_id, payload=b""):
    """A data frame: one length byte, the stream id, the payload."""
    sid = stream_id.encode()
    return struct.pack("B", len(sid)) + sid + payload


def parse_frame(raw):
    """(stream id, payload) of a data frame, or None when too short."""
    if len(raw) < 2 or len(raw) < 1 + raw[0]:
        return None
    n = raw[0]
    return raw[1 : 1 + n].decode("latin-1"), raw[1 + n :]


class TunnelClient:
    def __init__(self, ws_base, key, answer_ping_frames=True, answer_json_pings=True, on_request=None,
                 tcp_targets=None, flow_window=None, binary_bodies=False):
        self.url = f"{ws_base}/ws" + (f"?key={key}" if key is not None else "")
        # local port named in tcp_open -> port of a service on 127.0.0.1
        self.tcp_targets = dict(tcp_targets or {})
        self._pipes = {}  # stream id -> asyncio StreamWriter of the local side
        # Asks for the flow-control extension with this window; the server's
        # answer header lands in `server_flow` (None: base protocol).
        self.flow_window = flow_window
        self.server_flow = None
        # Asks for answer pieces as binary frames (True), or for the tokens
        # of a text ("binary, charset"); the server's answer header lands in
        # `server_bodies`.
        self.binary_bodies = binary_bodies
        self.server_bodies = None
        self.answer_ping_frames = answer_ping_frames
        self.answer_json_pings = answer_json_pings
        # on_request(client, message) runs on the client's loop thread.
        self.on_request = on_request
        self.messages = []
        self.ping_frames = []
        self.requests = []
        self.close_code = None
        self.close_reason = None
        self.closed = threading.Event()
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.ws = None

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ---- connection ----

    def connect(self, timeout=10):
        """Connects; raises websockets' InvalidStatusCode on a refused upgrade."""
        self._run(self._connect(), timeout)
        return self

    async def _connect(self):
        extra = {"X-Tunnel-Flow": f"1; window={self.flow_window}"} if self.flow_window else {}
        if self.binary_bodies:
            extra["X-Tunnel-Bodies"] = "binary" if self.binary_bodies is True else self.binary_bodies
        self.ws = await websockets.connect(
            self.url, ping_interval=None, ping_timeout=None, max_size=None, compression=None, close_timeout=1,
            extra_headers=extra,
        )
        self.server_flow = self.ws.response_headers.get("X-Tunnel-Flow")
        self.server_bodies = self.ws.response_headers.get("X-Tunnel-Bodies")
        original_pong = self.ws.pong

        async def pong(data=b""):
            self.ping_frames.append(bytes(data))
            if self.answer_ping_frames:
                await original_pong(data)

        self.ws.pong = pong
        self._reader = self._loop.create_task(self._read())

    async def _read(self):
        try:
            async for raw in self.ws:
                if isinstance(raw, bytes):
                    parsed = parse_frame(raw)
                    if parsed is not None and parsed[0] in self._pipes:
                        writer = self._pipes[parsed[0]]
                        writer.write(parsed[1])
                        try:
                            await writer.drain()
                        except ConnectionError:
                            pass
                        continue
                    with self._cond:
                        self.messages.append({"binary": raw})
                        self._cond.notify_all()
                    continue
                msg = json.loads(raw)
                if msg.get("type") == "tcp_close" and msg.get("stream_id") in self._pipes:
                    self._pipes.pop(msg["stream_id"]).close()
                # Recorded before the stream is confirmed: once the server
                # has the confirmation, a test may look for the open.
                with self._cond:
                    self.messages.append(msg)
                    if msg.get("type") == "request":
                        self.requests.append(msg)
                    self._cond.notify_all()
                if msg.get("type") == "tcp_open" and msg.get("local_port") in self.tcp_targets:
                    await self._open_pipe(msg["stream_id"], self.tcp_targets[msg["local_port"]])
                if msg.get("type") == "ping" and self.answer_json_pings:
                    await self.ws.send(json.dumps({"type": "pong"}))
                if msg.get("type") == "request" and self.on_request is not None:
                    self.on_request(self, msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.close_code = self.ws.close_code
            self.close_reason = self.ws.close_reason
            self.closed.set()
            with self._cond:
                self._cond.notify_all()

    async def _open_pipe(self, stream_id, port):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await self.ws.send(json.dumps({"type": "tcp_close", "stream_id": stream_id}))
            return
        self._pipes[stream_id] = writer
        await self.ws.send(json.dumps({"type": "tcp_opened", "stream_id": stream_id}))
        self._loop.create_task(self._pump(stream_id, reader, writer))

    async def _pump(self, stream_id, reader, writer):
        header = frame(stream_id)
        try:
            while True:
                data = await reader.read(262144)
                if not data:
                    break
                await self.ws.send(header + data)
        except (ConnectionError, websockets.ConnectionClosed):
            pass
        if self._pipes.pop(stream_id, None) is not None:
            writer.close()
            try:
                await self.ws.send(json.dumps({"type": "tcp_close", "stream_id": stream_id}))
            except websockets.ConnectionClosed:
                pass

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

    def wait_type(self, type_, timeout=10):
        return self.wait_for(lambda m: m.get("type") == type_, timeout, what=type_)

    def wait_nth(self, type_, index, timeout=10):
        """The message of `type_` number `index` (from 0) in arrival order."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages if m.get("type") == type_]
                if len(found) > index:
                    return found[index]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {type_} #{index} within {timeout}s; got {self.messages[-5:]}")
                self._cond.wait(left)

    def wait_request(self, index=0, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no request arrived")
                self._cond.wait(left)
            return self.requests[index]

    # ---- sending ----

    def send(self, obj, raw=False):
        text = obj if raw else json.dumps(obj)
        self._run(self.ws.send(text))

    def send_soon(self, obj):
        """From the loop thread (inside on_request)."""
        self._loop.create_task(self.ws.send(json.dumps(obj)))

    def respond(self, req_id, status=200, headers=None, body=b"", soon=False):
        msg = {"type": "response", "id": req_id, "status_code": status, "headers": headers or {}, "body": b64(body)}
        (self.send_soon if soon else self.send)(msg)

    def send_binary(self, data):
        self._run(self.ws.send(data))

    def frames(self, stream_id=None):
        """Payloads of the data frames received so far (not piped ones)."""
        with self._cond:
            got = [parse_frame(m["binary"]) for m in self.messages if "binary" in m]
        return [p for sid, p in filter(None, got) if stream_id is None or sid == stream_id]

    def of_type(self, type_, **fields):
        with self._cond:
            return [m for m in self.messages
                    if m.get("type") == type_ and all(m.get(k) == v for k, v in fields.items())]

    def pause_reading(self):
        self._loop.call_soon_threadsafe(self.ws.transport.pause_reading)

    def drop(self):
        """Cuts the TCP connection without a close frame."""
        def abort():
            self.ws.transport.abort()
        self._loop.call_soon_threadsafe(abort)
        self.closed.wait(5)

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
                self.drop()
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=5)


def echo_handler(client, msg):
    """Answers every request whole with a JSON echo of what arrived."""
    body = json.dumps(
        {
            "method": msg["method"],
            "url": msg["url"],
            "headers": msg["headers"],
            "body": base64.b64decode(msg["body"]).decode("latin-1"),
            "routing_mode": msg["routing_mode"],
            "id": msg["id"],
        }
    )
    client.respond(msg["id"], 200, {"Content-Type": "application/json"}, body, soon=True)
