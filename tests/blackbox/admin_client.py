"""Helpers for black-box tests of the admin API: a logged-in HTTP session and
a raw-socket reader of the event stream that decodes the chunked body itself,
so tests see the exact bytes and can stop reading on purpose."""
import json
import socket
import time

import requests

PASSWORD = "admin-pass"


def login(srv, password=PASSWORD):
    """Sets the password (first call) or logs in, and returns the session."""
    s = requests.Session()
    check = s.get(srv.base + "/api/auth/check", timeout=10).json()
    route = "/api/auth/login" if check["setup_done"] else "/api/auth/setup"
    r = s.post(srv.base + route, json={"password": password}, timeout=30)
    assert r.status_code == 200, r.text
    return s


def update_db(db_path, sql, params=()):
    """Arranges rows the API does not write itself."""
    import sqlite3

    db = sqlite3.connect(db_path)
    db.execute(sql, params)
    db.commit()
    db.close()


def cookie_of(session):
    return session.cookies.get("tunnel_admin")


class EventStream:
    """GET /api/events over a plain socket."""

    def __init__(self, port, token=None, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        cookie = f"Cookie: tunnel_admin={token}\r\n" if token else ""
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n{cookie}\r\n".encode())
        self.raw = b""
        self.body = b""
        self.ended = False
        self.status = None
        self.headers = {}
        self._read_head()

    def close(self):
        self.sock.close()

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no data from the event stream")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("event stream connection closed")
        self.raw += data

    def _read_head(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.raw:
            self._recv(deadline)
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
        if not self.chunked and "content-length" in self.headers:
            # A plain reply, not a stream.
            n = int(self.headers["content-length"])
            while len(self.raw) < n:
                self._recv(deadline)
            self.body, self.raw, self.ended = self.raw[:n], self.raw[n:], True

    def _decode(self):
        while not self.ended:
            line, sep, rest = self.raw.partition(b"\r\n")
            if not sep:
                return
            size = int(line.split(b";")[0], 16)
            if size == 0:
                self.ended = True
                return
            if len(rest) < size + 2:
                return
            self.body += rest[:size]
            self.raw = rest[size + 2 :]

    def read_until(self, predicate, timeout=10):
        """Reads until predicate(body) holds; returns the body so far."""
        deadline = time.monotonic() + timeout
        while True:
            self._decode()
            if predicate(self.body):
                return self.body
            if self.ended:
                raise AssertionError(f"stream ended; body: {self.body[-500:]!r}")
            self._recv(deadline)

    def read_to_end(self, timeout=20):
        """Reads until the terminating chunk; returns the whole body."""
        deadline = time.monotonic() + timeout
        while True:
            self._decode()
            if self.ended:
                return self.body
            self._recv(deadline)

    def events(self):
        """The complete event blocks received so far, as (name, data) pairs."""
        out = []
        for block in self.body.decode().split("\n\n")[:-1]:
            if block.startswith(":"):
                continue
            lines = dict(line.split(": ", 1) for line in block.split("\n"))
            out.append((lines["event"], json.loads(lines["data"])))
        return out

    def wait_event(self, name, pred=lambda data: True, timeout=10):
        def found(_):
            return any(n == name and pred(d) for n, d in self.events())

        self.read_until(found, timeout)
        return next(d for n, d in self.events() if n == name and pred(d))
