"""kill -9 in the middle of traffic. Of the server, amid registrations and
admin writes: the database stays sound, every assignment made before the
kill is there after the restart, stored totals never go backwards, and the
client reconnects by itself to the same addresses. Of the client (or a
client frozen in place): the server notices from the closed socket or
within its heartbeat limits, takes the tunnel off line with its log row and
totals, and a new client with the same key gets the same ports."""
import signal
import sqlite3
import threading
import time

import pytest
import requests

from admin_client import login
from conftest import add_tunnel
from tcp_services import connect, recv_exactly
from test_moleway import CODE, KEY, app, echo, moleway, online, publish, srv, wait_until  # noqa: F401


def tcp_port(client, start=0):
    """The echo service's public port. The service listens on this machine,
    so the shared port of its number is taken and it gets a range port."""
    return int(client.wait_for_line(r"  TCP echo: 127\.0\.0\.1:(\d+) -> ", start=start).group(1))


def assignments(db_path):
    db = sqlite3.connect(db_path)
    try:
        return {
            "tcp": db.execute("SELECT tunnel_code, local_port, public_port FROM tunnel_tcp_port ORDER BY 1, 2").fetchall(),
            "http": db.execute("SELECT tunnel_code, local_port, public_port FROM tunnel_http_port ORDER BY 1").fetchall(),
            "subdomain": db.execute("SELECT tunnel_code, subdomain FROM tunnel_subdomain ORDER BY 1").fetchall(),
        }
    finally:
        db.close()


def totals(db_path):
    db = sqlite3.connect(db_path)
    try:
        return {code: (bytes_in, bytes_out, conns) for code, bytes_in, bytes_out, conns in db.execute(
            "SELECT code, total_bytes_in, total_bytes_out, total_connections FROM tunnel")}
    finally:
        db.close()


class Traffic:
    """Relayed requests, TCP echo round trips and tunnel creations through
    the API, in a loop each, until stopped; failures are expected once the
    server is gone and end that loop."""

    def __init__(self, srv, tcp, session):
        self.stop = threading.Event()
        self.created = []  # names the API confirmed
        self.threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in (
            (self._http, (srv,)), (self._tcp, (tcp,)), (self._admin, (srv, session)))]
        for t in self.threads:
            t.start()

    def _http(self, srv):
        while not self.stop.is_set():
            try:
                requests.get(f"{srv.base}/{CODE}/hello", timeout=5)
            except requests.RequestException:
                return

    def _tcp(self, port):
        while not self.stop.is_set():
            try:
                with connect(port, timeout=5) as s:
                    s.sendall(b"x" * 65536)
                    if len(recv_exactly(s, 65536)) != 65536:
                        return
            except OSError:
                return

    def _admin(self, srv, session):
        for i in range(1000):
            if self.stop.is_set():
                return
            try:
                r = session.post(f"{srv.base}/api/tunnels", json={"name": f"made-{i}"}, timeout=5)
            except requests.RequestException:
                return
            if r.status_code == 200:
                self.created.append(f"made-{i}")

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(15)


def stored_totals_after_a_session(srv, moleway, app):
    """One short session with a relayed request, ended: its totals are
    written at the disconnect, so there is something that must not shrink."""
    first = publish(moleway, srv, "--local", app.port)
    online(first)
    assert requests.get(f"{srv.base}/{CODE}/hello", timeout=10).status_code == 200
    first.kill()
    for _ in range(100):
        if sum(totals(srv.env["DB_PATH"])[CODE]) > 0:
            return
        threading.Event().wait(0.1)
    raise AssertionError("the ended session's traffic was never stored")


def test_kill_during_traffic_loses_nothing(srv, start_server, app, moleway, echo):
    stored_totals_after_a_session(srv, moleway, app)
    client = publish(moleway, srv, "--local", app.port, "--tcp", f"{echo.port}:echo", "--subdomain", "crash",
                     "--http-port")
    online(client)
    tcp = tcp_port(client)
    http_port = int(client.wait_for_line(r"  HTTP port: http://\S+:(\d+) -> ").group(1))
    db_path = srv.env["DB_PATH"]

    traffic = Traffic(srv, tcp, login(srv))
    # Let every kind of work run for a while, then kill in the middle of it.
    traffic.stop.wait(2)
    before_assignments = assignments(db_path)
    before_totals = totals(db_path)
    assert sum(before_totals[CODE]) > 0
    mark = client.line_count()
    srv.kill()
    traffic.join()
    assert len(traffic.created) > 0, "the admin loop never got a tunnel created"

    db = sqlite3.connect(db_path)
    assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    names = {row[0] for row in db.execute("SELECT name FROM tunnel")}
    db.close()
    assert set(traffic.created) <= names, "a tunnel the API confirmed is gone"
    assert assignments(db_path) == before_assignments
    assert (CODE, "crash") in before_assignments["subdomain"]
    assert any(row[0] == CODE and row[2] == http_port for row in before_assignments["http"])

    again = start_server()
    online(client, start=mark)
    assert tcp_port(client, start=mark) == tcp
    assert int(client.wait_for_line(r"  HTTP port: http://\S+:(\d+) -> ", start=mark).group(1)) == http_port
    assert requests.get(f"http://127.0.0.1:{http_port}/hello", timeout=30).text == "héllo from the app\n"
    with connect(tcp) as s:
        s.sendall(b"after the crash")
        assert recv_exactly(s, 15) == b"after the crash"
    assert assignments(db_path) == before_assignments
    after = totals(again.env["DB_PATH"])
    for code, figures in before_totals.items():
        assert all(a >= b for a, b in zip(after[code], figures)), (code, figures, after[code])


class ClientTraffic:
    """Relayed requests and TCP echo round trips through one client, in a
    loop each, counting what went through, until stopped; errors are
    expected once the client is gone and only end that loop."""

    def __init__(self, srv, tcp):
        self.stop = threading.Event()
        self.answered = 0
        self.echoed = 0
        self.ended = []  # why each loop stopped
        self.threads = [threading.Thread(target=self._http, args=(srv,), daemon=True),
                        threading.Thread(target=self._tcp, args=(tcp,), daemon=True)]
        for t in self.threads:
            t.start()

    def _http(self, srv):
        while not self.stop.is_set():
            try:
                r = requests.get(f"{srv.base}/{CODE}/hello", timeout=10)
            except requests.RequestException as e:
                self.ended.append(repr(e))
                return
            if r.status_code != 200:
                self.ended.append(f"{r.status_code} {r.text}")
                return
            self.answered += 1

    def _tcp(self, port):
        while not self.stop.is_set():
            try:
                with connect(port, timeout=10) as s:
                    s.sendall(b"y" * 65536)
                    got = len(recv_exactly(s, 65536))
            except OSError as e:
                self.ended.append(repr(e))
                return
            if got != 65536:
                self.ended.append(f"echo cut after {got} bytes")
                return
            self.echoed += 1

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)
            assert not t.is_alive(), "a relayed request or stream hung after the client died"


@pytest.mark.parametrize("how", ["killed", "frozen"])
def test_dead_client_is_noticed_and_replaced(start_server, moleway, app, echo, how):
    # Heartbeats every second, answered within two: a silent client is
    # given up after about three seconds.
    srv = start_server(HEARTBEAT_PING_INTERVAL=1, HEARTBEAT_PONG_TIMEOUT=2)
    db_path = srv.env["DB_PATH"]
    add_tunnel(db_path, CODE, KEY)
    admin = login(srv)
    first = publish(moleway, srv, "--local", app.port, "--tcp", f"{echo.port}:echo", "--http-port")
    online(first)
    tcp = tcp_port(first)
    http_port = int(first.wait_for_line(r"  HTTP port: http://\S+:(\d+) -> ").group(1))

    def tunnel(admin):
        return next(t for t in admin.get(f"{srv.base}/api/tunnels", timeout=30).json()["tunnels"]
                    if t["code"] == CODE)

    def live():
        return admin.get(f"{srv.base}/api/tunnel-status", timeout=30).json()["tunnels"]

    def log_actions():
        logs = admin.get(f"{srv.base}/api/tunnel-logs?id=id-{CODE}", timeout=30).json()["logs"]
        return [entry["action"] for entry in logs]

    assert wait_until(lambda: tunnel(admin)["status"] == "online")
    traffic = ClientTraffic(srv, tcp)
    assert wait_until(lambda: traffic.answered >= 3 and traffic.echoed >= 3), (traffic.ended, srv.output()[-4000:])

    mark = srv.log.line_count()
    if how == "frozen":
        # Stopped, not dead: its socket stays open and nothing answers.
        first.proc.send_signal(signal.SIGSTOP)
        srv.wait_for_line(rf"Tunnel {CODE} heartbeat timeout \(2s\), disconnecting", timeout=20, start=mark)
    first.proc.kill()
    first.proc.wait(timeout=10)
    traffic.join()

    assert wait_until(lambda: CODE not in live(), timeout=20)
    assert wait_until(lambda: tunnel(admin)["status"] == "offline", timeout=20)
    assert wait_until(lambda: log_actions() == ["disconnect", "connect"], timeout=20), log_actions()
    # The session's traffic is in the totals it left behind.
    record = tunnel(admin)
    assert record["total_connections"] >= traffic.answered
    assert record["total_bytes_out"] > 0 and record["total_bytes_in"] > 0
    r = requests.get(f"{srv.base}/{CODE}/hello", timeout=30)
    assert r.status_code == 502 and r.json()["error"] == "Tunnel offline"

    second = publish(moleway, srv, "--local", app.port, "--tcp", f"{echo.port}:echo", "--http-port")
    online(second)
    assert tcp_port(second) == tcp
    assert int(second.wait_for_line(r"  HTTP port: http://\S+:(\d+) -> ").group(1)) == http_port
    assert requests.get(f"{srv.base}/{CODE}/hello", timeout=30).text == "héllo from the app\n"
    assert requests.get(f"http://127.0.0.1:{http_port}/hello", timeout=30).text == "héllo from the app\n"
    with connect(tcp) as s:
        s.sendall(b"the new client")
        assert recv_exactly(s, 14) == b"the new client"
    assert wait_until(lambda: tunnel(admin)["status"] == "online" and CODE in live())
    assert log_actions() == ["connect", "disconnect", "connect"]
    assert "Another client is connected" not in second.output()
