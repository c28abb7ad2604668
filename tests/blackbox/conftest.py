"""Fixtures that run the real server binary on free loopback ports."""
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("TUNNEL_SERVER", str(ROOT / "build" / "tunnel-server"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _first_outgoing_port():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_range(size):
    """A run of `size` ports that are free right now, below the ones the
    kernel hands to outgoing connections: among those, some connection's
    local end could take a port of the run before the server listens on it,
    and the server would then give out a port that refuses callers."""
    below = _first_outgoing_port()
    for _ in range(200):
        start = random.randrange(10000, below - size) if below - size > 10000 else free_port()
        if start + size > 65000:
            continue
        ok = True
        for p in range(start, start + size):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("0.0.0.0", p))
                except OSError:
                    ok = False
                    break
        if ok:
            return start
    raise RuntimeError("no free port range")


# The first line of a report of any sanitizer (TSan's data races, ASan's
# errors, UBSan's when it halts): the server and moleway print them on the
# stream a LineLog reads.
SANITIZER_REPORT = re.compile(r"\b(WARNING|ERROR): \w+Sanitizer: |^SUMMARY: \w+Sanitizer: ")
_watched_logs = []  # every LineLog whose reports are still to be checked


class LineLog:
    """Collects the lines a process writes to one stream, for tests to wait on.
    Passing the process lets the check for sanitizer reports wait until
    everything a dead process wrote has been read."""

    def __init__(self, stream, name, proc=None):
        self.name = name
        self.proc = proc
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()
        _watched_logs.append(self)

    def _read(self, stream):
        for raw in stream:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def line_count(self):
        with self._cond:
            return len(self.lines)

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        """Waits for a line from `start` on matching `pattern`; returns its match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    raise AssertionError(f"{self.name} printed no line matching {pattern!r}:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def join(self, timeout):
        self._reader.join(timeout=timeout)

    def sanitizer_report(self):
        """The lines of the first sanitizer report, from its first line on
        (at most 80); None without one."""
        if self.proc is not None and self.proc.poll() is not None:
            self.join(5)
        with self._cond:
            for i, line in enumerate(self.lines):
                if SANITIZER_REPORT.search(line):
                    return "\n".join(self.lines[max(0, i - 1) : i + 80])
        return None

    @property
    def finished(self):
        return not self._reader.is_alive()


class ServerProcess:
    def __init__(self, env, cwd):
        self.env = env
        self.proc = subprocess.Popen(
            [BINARY], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        self.log = LineLog(self.proc.stdout, "server", self.proc)
        self.port = int(env["SERVER_PORT"])
        self.base = f"http://127.0.0.1:{self.port}"

    @property
    def lines(self):
        return self.log.lines

    def output(self):
        return self.log.output()

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        return self.log.wait_for_line(pattern, timeout, start)

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise AssertionError("server did not start listening; output:\n" + self.output())

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self.log.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    """Fails the test during which a server or moleway printed a sanitizer
    report. With TSan's halt_on_error the process also ends at once, so the
    test usually fails by itself; this check also catches a report that came
    after the test's last look at the process, and shows it."""
    yield
    reports = []
    for log in list(_watched_logs):
        report = log.sanitizer_report()
        if report is not None:
            reports.append(f"--- {log.name}:\n{report}")
        # Report each process once; forget those whose output is complete.
        if report is not None or log.finished:
            _watched_logs.remove(log)
    if reports:
        pytest.fail("sanitizer report(s) from the processes under test:\n" + "\n".join(reports), pytrace=False)


def distinct_ports(*sizes):
    """The first port of a free run of each size, no two runs sharing a port.
    Each probe lets its ports go again, so two probes in a row can hand out
    the same port (or runs that overlap): a server given such a pair has one
    listener fail, and a test then reaches another listener than it meant."""
    for _ in range(50):
        starts = [free_range(n) if n > 1 else free_port() for n in sizes]
        taken = [p for start, n in zip(starts, sizes) for p in range(start, start + n)]
        if len(set(taken)) == len(taken):
            return starts
    raise RuntimeError("no distinct free ports")


PORT_VARIABLES = ("SERVER_PORT", "SUBDOMAIN_PORT", "TCP_PORT_START", "TCP_PORT_END", "HTTP_PORT_START",
                  "HTTP_PORT_END")


def server_ports():
    tcp_start, http_start, server_port, subdomain_port = distinct_ports(10, 10, 1, 1)
    return {
        "SERVER_PORT": str(server_port),
        "SUBDOMAIN_PORT": str(subdomain_port),
        "TCP_PORT_START": str(tcp_start),
        "TCP_PORT_END": str(tcp_start + 9),
        "HTTP_PORT_START": str(http_start),
        "HTTP_PORT_END": str(http_start + 9),
    }


@pytest.fixture
def server_env(tmp_path):
    env = dict(os.environ)
    env.update(server_ports())
    env.update(
        {
            "DB_PATH": str(tmp_path / "data" / "tunnel.db"),
            "TUNNEL_SECRET_KEY_FILE": str(tmp_path / "secret.key"),
        }
    )
    return env


@pytest.fixture
def start_server(server_env, tmp_path):
    """Starts the server with the fixture's environment plus overrides."""
    started = []

    def start(wait=True, **overrides):
        for attempt in range(3):
            env = dict(server_env)
            env.update({k: str(v) for k, v in overrides.items()})
            proc = ServerProcess(env, cwd=tmp_path)
            started.append(proc)
            if not wait:
                return proc
            try:
                proc.wait_listening()
                return proc
            except AssertionError:
                # A port found free can be taken before the server binds
                # it (an outgoing connection may get it as its own). Only a
                # test's first server moves to other ports, and only when the
                # test set none itself: a restarted one must come back where
                # its clients look for it.
                first = len(started) == attempt + 1
                chosen = any(name in PORT_VARIABLES for name in overrides)
                if attempt == 2 or not first or chosen or "address already in use" not in proc.output():
                    raise
                proc.kill()
                server_env.update(server_ports())

    yield start
    for proc in started:
        proc.kill()


def add_tunnel(db_path, code, token, name="test tunnel", p2p_info=None, public_url=None):
    """Inserts a tunnel row the way the management API stores one."""
    import sqlite3

    now = "2025-01-01T00:00:00Z"
    db = sqlite3.connect(db_path)
    db.execute(
        "INSERT INTO tunnel (id, name, code, local_port, local_host, auth_token, status, public_url, p2p_info,"
        " description, total_bytes_in, total_bytes_out, total_connections, created_at, updated_at)"
        " VALUES (?, ?, ?, NULL, NULL, ?, 'offline', ?, ?, '', 0, 0, 0, ?, ?)",
        (f"id-{code}", name, code, token, public_url, p2p_info, now, now),
    )
    db.commit()
    db.close()
    return f"id-{code}"


def query_db(db_path, sql, params=()):
    import sqlite3

    db = sqlite3.connect(db_path)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


@pytest.fixture
def clients():
    """Makes tunnel clients and shuts every one down after the test."""
    from tunnel_client import TunnelClient

    made = []

    def make(srv, key, **kwargs):
        c = TunnelClient(f"ws://127.0.0.1:{srv.port}", key, **kwargs)
        made.append(c)
        return c

    yield make
    for c in made:
        c.shutdown()
