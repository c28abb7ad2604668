"""A stand-in for the tunnel server that answers moleway's upgrade with or
without the flow-control header, so that a test can play a server that
speaks the extension (and check every byte of credit) or an older one that
does not, and local TCP services that send a known byte pattern."""
import asyncio
import base64
import hashlib
import json
import queue
import socket
import struct
import threading
import time

import websockets

from hostile_peers import FakeConnection, FakeTunnelServer

FLOW_HEADER = "X-Tunnel-Flow"
BODIES_HEADER = "X-Tunnel-Bodies"
BLOCK = 1 << 20


class FlowFakeServer(FakeTunnelServer):
    """FakeTunnelServer whose 101 answer carries "X-Tunnel-Flow: 1;
    window=N" when `window` is given, "X-Tunnel-Bodies: binary" when
    `binary_bodies` (or the tokens of `bodies`, a text), and nothing of the
    kind otherwise."""

    def __init__(self, window=None, binary_bodies=False, bodies=None):
        self.loop = asyncio.new_event_loop()
        self._connections = queue.Queue()
        headers = [(FLOW_HEADER, f"1; window={window}")] if window is not None else []
        if binary_bodies or bodies:
            headers.append((BODIES_HEADER, bodies or "binary"))
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                websockets.serve(self._handle, "127.0.0.1", 0, max_size=None, compression=None,
                                 ping_interval=None, close_timeout=1, extra_headers=headers)
            )
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise AssertionError("the fake server did not start")


def offered_flow(conn: FakeConnection):
    """The flow-control header moleway sent on its upgrade, or None."""
    return conn.ws.request_headers.get(FLOW_HEADER)


def frame(stream_id, payload):
    sid = stream_id.encode()
    return bytes([len(sid)]) + sid + payload


def split_frame(data):
    n = data[0]
    return data[1:1 + n].decode(), data[1 + n:]


class Inbox:
    """What moleway sent on one fake connection, sorted as it arrives: data
    frames are counted per stream, JSON messages kept in order."""

    def __init__(self, conn):
        self.conn = conn
        self.messages = []
        self.frame_bytes = {}
        self.frame_data = {}

    def pump(self, seconds):
        """Takes in whatever arrives for `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                raw = self.conn.next_message(left)
            except queue.Empty:
                return
            self._take(raw)

    def wait_for(self, predicate, timeout, what):
        """Takes messages in until `predicate(self)` holds."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"moleway did not send {what} within {timeout} s; got {self.summary()}")
            try:
                self._take(self.conn.next_message(min(left, 0.2)))
            except queue.Empty:
                pass

    def _take(self, raw):
        if isinstance(raw, bytes):
            sid, payload = split_frame(raw)
            self.frame_bytes[sid] = self.frame_bytes.get(sid, 0) + len(payload)
            self.frame_data.setdefault(sid, []).append(payload)
        else:
            self.messages.append(json.loads(raw))

    def of(self, kind, ident=None):
        return [m for m in self.messages if m.get("type") == kind
                and (ident is None or ident in (m.get("id"), m.get("stream_id")))]

    def chunk_bytes(self, request_id):
        return sum(len(base64.b64decode(m.get("chunk_b64", ""))) for m in self.of("response_chunk", request_id))

    def granted(self, ident):
        return sum(m["bytes"] for m in self.of("window_update", ident))

    def summary(self):
        kinds = {}
        for m in self.messages:
            kinds[m.get("type")] = kinds.get(m.get("type"), 0) + 1
        return f"messages {kinds}, frame bytes {self.frame_bytes}"


def pattern_block(i, base=hashlib.sha256(b"flow").digest() * (BLOCK // 32)):
    """Block `i` of the test pattern: 1 MiB, numbered, so that a piece lost,
    repeated or out of place changes the digest."""
    return struct.pack(">Q", i) + base[8:]


def pattern(size):
    """The first `size` bytes of the pattern, block by block."""
    i = 0
    while size > 0:
        block = pattern_block(i)[:size]
        yield block
        size -= len(block)
        i += 1


def pattern_digest(size):
    h = hashlib.sha256()
    for block in pattern(size):
        h.update(block)
    return h.hexdigest()


def read_all(sock, limit):
    """(length, SHA-256) of what `sock` yields until its end, reading at most
    `limit` bytes."""
    h = hashlib.sha256()
    got = 0
    while got < limit:
        data = sock.recv(min(1 << 20, limit - got))
        if not data:
            break
        h.update(data)
        got += len(data)
    return got, h.hexdigest()


class PatternSource:
    """A local TCP service that sends each connection `size` bytes of the
    pattern as fast as the connection takes them, then closes it; `size`
    None keeps sending (bounded by `cap`) until the peer goes away.
    `sent` counts what each connection got into its socket, in order."""

    def __init__(self, size=None, cap=4 << 30):
        self.size = size if size is not None else cap
        self.close_after = size is not None
        self.sent = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            self.sent.append(0)
            threading.Thread(target=self._send, args=(conn, len(self.sent) - 1), daemon=True).start()

    def _send(self, conn, index):
        try:
            for block in pattern(self.size):
                conn.sendall(block)
                self.sent[index] += len(block)
            if self.close_after:
                conn.shutdown(socket.SHUT_WR)
                # Whatever the peer sends back is not read: wait for its end.
                conn.settimeout(60)
                while conn.recv(65536):
                    pass
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass
