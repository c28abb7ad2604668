"""The database stops taking writes for a while: its file system is full, or
another process holds an exclusive lock on it for longer than the server
waits. Tunnels keep relaying, admin writes fail with a JSON error instead of
hanging, clients keep their tunnels and keep reconnecting, the store errors
are logged, and once the trouble is over what the sessions recorded in the
meantime (status, traffic totals, log rows, port assignments) reaches the
database in order."""
import os
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

from admin_client import login
from conftest import add_tunnel, query_db
from tcp_services import connect, recv_exactly
from test_moleway import (CODE, KEY, STAMP, app, echo, moleway, online, publish, tcp_port,  # noqa: F401
                          wait_until)

ENDING = ("ENDS1234", "ending-key")    # connected before the trouble, stopped during it
ARRIVING = ("ARRIVE12", "arriving-key")  # connects during the trouble


class FullDisk:
    """The database on a small tmpfs of its own, filled up by a filler file."""

    reads_work = True

    def __init__(self, root):
        self.dir = root / "small"
        self.dir.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(self.dir)],
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise OSError(done.stderr.strip())
        self.db_path = self.dir / "data" / "tunnel.db"
        self.filler = self.dir / "filler"

    def begin(self):
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(4096):
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        assert os.statvfs(self.dir).f_bavail == 0, "the small file system never filled up"

    def end(self):
        self.filler.unlink()

    def close(self):
        subprocess.run(["umount", "-l", str(self.dir)], capture_output=True, timeout=30)


class ReadOnlyDir:
    """Where no file system can be mounted: the database's directory made
    read-only, so the engine cannot create its journal. Root ignores file
    modes, so this only stands in for a full disk for other users."""

    reads_work = True

    def __init__(self, root):
        self.dir = root / "ro"
        self.dir.mkdir()
        self.db_path = self.dir / "data" / "tunnel.db"

    def begin(self):
        self.db_path.parent.chmod(0o555)

    def end(self):
        self.db_path.parent.chmod(0o755)

    def close(self):
        self.end()


class HeldLock:
    """Another process holds an exclusive lock on the database file; the
    server's readers and writers wait out their busy limit and fail."""

    reads_work = False

    def __init__(self, root):
        self.db_path = root / "data" / "tunnel.db"
        self.con = None

    def begin(self):
        self.con = sqlite3.connect(self.db_path, isolation_level=None, timeout=30)
        self.con.execute("BEGIN EXCLUSIVE")

    def end(self):
        self.con.execute("ROLLBACK")
        self.con.close()
        self.con = None

    def close(self):
        if self.con is not None:
            self.end()


@pytest.fixture(params=["full disk", "held lock"])
def trouble(request, tmp_path):
    if request.param == "held lock":
        made = HeldLock(tmp_path)
    else:
        try:
            made = FullDisk(tmp_path)
        except OSError as e:
            if os.geteuid() == 0:
                pytest.skip(f"cannot mount a small file system here ({e}), and root writes to read-only files")
            made = ReadOnlyDir(tmp_path)
    yield made
    made.close()


def relayed(srv, code, path="/hello"):
    r = requests.get(f"{srv.base}/{code}{path}", timeout=30)
    assert r.status_code == 200, r.text
    assert r.text == "héllo from the app\n"


def echoed(port, payload):
    with connect(port, timeout=30) as s:
        s.sendall(payload)
        assert recv_exactly(s, len(payload)) == payload


def json_error(r):
    """A failure answered in JSON with a readable text."""
    assert r.headers["Content-Type"] == "application/json", r.text
    body = r.json()
    assert isinstance(body.get("error"), str) and body["error"], body
    return body["error"]


def row(db_path, code):
    rows = query_db(db_path, "SELECT status, total_bytes_in, total_bytes_out, total_connections FROM tunnel"
                             " WHERE code = ?", (code,))
    return rows[0]


def actions(db_path, code):
    return [a for (a,) in query_db(db_path, "SELECT action FROM tunnel_log WHERE tunnel_id = ?"
                                            " ORDER BY created_at, rowid", (f"id-{code}",))]


def test_tunnels_keep_working_and_the_store_catches_up(trouble, start_server, moleway, app, echo):
    db_path = str(trouble.db_path)
    srv = start_server(DB_PATH=db_path)
    for code, key in ((CODE, KEY), ENDING, ARRIVING):
        add_tunnel(db_path, code, key)
    admin = login(srv)
    staying = publish(moleway, srv, "--local", app.port, "--tcp", f"{echo.port}:echo")
    online(staying)
    tcp = tcp_port(staying, "echo")
    ending = publish(moleway, srv, "--local", app.port, key=ENDING[1])
    online(ending)
    for _ in range(2):
        relayed(srv, ENDING[0])
    r = requests.post(f"{srv.base}/{ENDING[0]}/upload", data=b"u" * 1000, timeout=30)
    assert (r.status_code, r.content) == (201, b"u" * 1000)
    assert wait_until(lambda: actions(db_path, ENDING[0]) == ["connect"])

    mark = srv.log.line_count()
    trouble.begin()
    try:
        # Relaying needs no store: it goes on as before.
        relayed(srv, CODE)
        echoed(tcp, os.urandom(256 * 1024))

        # A session ends: its status, totals and log row cannot be written.
        ending.proc.terminate()
        assert ending.wait_exit() == 0
        srv.wait_for_line(r"Store: .*tunnel ENDS1234.*kept to write later", timeout=30, start=mark)

        # A client connects: it gets its tunnel when its key can be read,
        # and is asked to come back later (not refused) when it cannot.
        arriving = publish(moleway, srv, "--local", app.port, "--tcp", f"{echo.port}:echo", "--http-port",
                           key=ARRIVING[1])
        if trouble.reads_work:
            online(arriving)
            relayed(srv, ARRIVING[0])
        else:
            arriving.wait_for_line(r"Cannot connect to .*503.*; reconnecting in", timeout=60)

        # Admin writes fail at once with the engine's reason, in JSON.
        started = time.monotonic()
        r = admin.post(f"{srv.base}/api/tunnels", json={"name": "during"}, timeout=30)
        assert r.status_code == 500
        json_error(r)
        r = admin.post(f"{srv.base}/api/config", json={"domain": "during.example.com"}, timeout=30)
        assert r.status_code == 500
        json_error(r)
        r = admin.get(f"{srv.base}/api/tunnels", timeout=30)
        if trouble.reads_work:
            assert r.status_code == 200
        else:
            assert r.status_code == 500 and json_error(r) == "database is locked"
        r = admin.delete(f"{srv.base}/api/tunnels?id=id-{ARRIVING[0]}", timeout=30)
        assert r.status_code == 500, r.text
        json_error(r)
        assert time.monotonic() - started < 60
        r = requests.get(f"{srv.base}/healthz", timeout=30)
        assert r.status_code == (200 if trouble.reads_work else 503)

        relayed(srv, CODE)
        echoed(tcp, b"still relaying")
    finally:
        trouble.end()

    # The waiting records land by themselves, in the order they happened.
    assert wait_until(lambda: row(db_path, ENDING[0])[0] == "offline", timeout=60), row(db_path, ENDING[0])
    srv.wait_for_line(r"Store: \d+ delayed writes? stored", start=mark)
    status, bytes_in, bytes_out, requests_made = row(db_path, ENDING[0])
    assert requests_made == 3 and bytes_in >= 1000 and bytes_out >= 1000
    assert actions(db_path, ENDING[0]) == ["connect", "disconnect"]

    arriving.wait_for_line(STAMP + r"Connected\. Tunnel \w{8} is online\.$", timeout=60)
    assert wait_until(lambda: row(db_path, ARRIVING[0])[0] == "online", timeout=60)
    assert actions(db_path, ARRIVING[0]) == ["connect"]
    relayed(srv, ARRIVING[0])
    # Its ports are stored, so it gets them back after a restart.
    arriving_tcp = tcp_port(arriving, "echo")
    arriving_http = int(arriving.wait_for_line(r"  HTTP port: http://\S+:(\d+) -> ").group(1))
    assert wait_until(lambda: query_db(db_path, "SELECT public_port FROM tunnel_tcp_port WHERE tunnel_code = ?",
                                       (ARRIVING[0],)) == [(arriving_tcp,)])
    assert query_db(db_path, "SELECT public_port FROM tunnel_http_port WHERE tunnel_code = ?",
                    (ARRIVING[0],)) == [(arriving_http,)]
    echoed(arriving_tcp, b"arrived")
    assert arriving.proc.poll() is None and staying.proc.poll() is None

    # New writes succeed again, through the API that refused them.
    r = admin.post(f"{srv.base}/api/tunnels", json={"name": "after"}, timeout=30)
    assert r.status_code == 200, r.text
    r = admin.post(f"{srv.base}/api/config", json={"domain": "after.example.com"}, timeout=30)
    assert r.status_code == 200, r.text
    logs = admin.get(f"{srv.base}/api/tunnel-logs?id=id-{ENDING[0]}", timeout=30).json()["logs"]
    assert [entry["action"] for entry in logs] == ["disconnect", "connect"]
    relayed(srv, CODE)
    echoed(tcp, b"after the trouble")
    assert srv.proc.poll() is None
