"""Many tunnels reconnecting at once after a server restart, and what must
hold when they do: every tunnel comes back online, gets back the public
ports it had, and no public port is ever given to two tunnels.

The clients are light: one asyncio task per tunnel, all on one event loop in
a thread of their own, speaking just enough of the control channel to
connect, register a TCP service and/or an HTTP port, answer heartbeats and
refuse streams, and to reconnect with a short randomised backoff the way a
real client does. Shared by the black-box test (a few hundred tunnels) and
bench/reconnect_storm.py (thousands).
"""
import asyncio
import json
import random
import resource
import signal
import socket
import sqlite3
import statistics
import threading
import time
from collections import Counter, defaultdict

import websockets

# Tunnel i publishes KINDS[i % 4]: a range TCP port, an HTTP port, both, or
# nothing but its control channel.
KINDS = ("tcp", "http", "both", "plain")


def raise_fd_limit():
    """Soft descriptor limit up to the hard one, for us and the servers we start."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def quiet_ranges(*sizes, low=15000):
    """Starts of runs of free ports of the given sizes, one after another,
    below the kernel's ephemeral range: the clients' own outgoing
    connections then never sit on a port the server is to listen on."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    need = sum(sizes) + 8 * len(sizes)
    rng = random.Random()
    for _ in range(50):
        base = rng.randrange(low, max(low + 1, ephemeral - need))
        if all(_bindable(p) for p in range(base, base + need)):
            starts, at = [], base
            for size in sizes:
                starts.append(at)
                at += size + 8
            return starts
    raise RuntimeError(f"no {need} free ports below {ephemeral}")


def listening(port):
    """True when something listens on the port (a plain bind is refused)."""
    return not _bindable(port)


class Tunnel:
    __slots__ = ("index", "code", "key", "kind", "local_tcp", "local_http", "online", "online_at",
                 "offline_at", "ports", "errors")

    def __init__(self, index, code, key):
        self.index, self.code, self.key = index, code, key
        self.kind = KINDS[index % len(KINDS)]
        self.local_tcp = 10000 + index if self.kind in ("tcp", "both") else None
        self.local_http = 8000 + index % 1000 if self.kind in ("http", "both") else None
        self.online = False
        self.online_at = None  # monotonic time of the last time it came online
        self.offline_at = None
        self.ports = {}  # "tcp"/"http" -> public port, as the last session was told
        self.errors = []  # registration answers that gave no port


def create_tunnels(session, base, count, prefix="storm"):
    """Creates `count` tunnels through the admin API; returns them in order."""
    tunnels = []
    for i in range(count):
        r = session.post(f"{base}/api/tunnels", json={"name": f"{prefix}-{i}"}, timeout=30)
        r.raise_for_status()
        record = r.json()["tunnel"]
        tunnels.append(Tunnel(i, record["code"], record["auth_token"]))
    return tunnels


class Fleet:
    """Keeps every tunnel connected; tracks which are online and every public
    port each was ever told."""

    def __init__(self, server_port, tunnels, first_delay=0.25, max_delay=2.0, answer_timeout=60.0,
                 connect_timeout=20.0):
        self.url = f"ws://127.0.0.1:{server_port}/ws?key="
        self.tunnels = tunnels
        self.first_delay, self.max_delay = first_delay, max_delay
        self.answer_timeout, self.connect_timeout = answer_timeout, connect_timeout
        self.assigned = defaultdict(set)  # public port -> codes it was ever given to
        self.attempts = 0
        self.failures = Counter()  # reason -> count
        self._online = 0
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._tasks = []

    # ---- driving, from the caller's thread ----

    def start(self):
        raise_fd_limit()
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._spawn(), self._loop).result(30)
        return self

    async def _spawn(self):
        self._tasks = [self._loop.create_task(self._keep(t)) for t in self.tunnels]

    def stop(self):
        if not self._thread.is_alive():
            return

        async def cancel():
            for task in self._tasks:
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        try:
            asyncio.run_coroutine_threadsafe(cancel(), self._loop).result(30)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)

    def online_count(self):
        with self._cond:
            return self._online

    def wait_online(self, count, timeout):
        """True once at least `count` tunnels are online, False at the deadline."""
        return self._wait(lambda: self._online >= count, timeout)

    def wait_offline(self, timeout):
        return self._wait(lambda: self._online == 0, timeout)

    def _wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not done():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.5))
            return True

    def snapshot(self):
        """code -> dict of the ports its current session was told."""
        with self._cond:
            return {t.code: dict(t.ports) for t in self.tunnels}

    def counters(self):
        with self._cond:
            return self.attempts, Counter(self.failures)

    def conflicts(self):
        """Public ports that were ever given to more than one tunnel."""
        with self._cond:
            return {p: sorted(codes) for p, codes in self.assigned.items() if len(codes) > 1}

    # ---- the clients, on the fleet's loop ----

    def _delay(self, attempt):
        nominal = min(self.first_delay * (2 ** min(attempt, 16)), self.max_delay)
        return random.uniform(nominal / 2, nominal)

    def _fail(self, reason):
        with self._cond:
            self.failures[reason] += 1

    async def _keep(self, t):
        attempt = 0
        while True:
            with self._cond:
                self.attempts += 1
            try:
                ws = await websockets.connect(self.url + t.key, ping_interval=None, compression=None,
                                              max_size=None, close_timeout=1, open_timeout=self.connect_timeout)
            except websockets.InvalidStatusCode as e:
                self._fail(f"refused with HTTP {e.status_code}")
            except ConnectionRefusedError:
                self._fail("connection refused")
            except asyncio.TimeoutError:
                self._fail("upgrade timed out")
            except (OSError, websockets.WebSocketException, EOFError) as e:
                self._fail(f"upgrade failed: {type(e).__name__}")
            else:
                try:
                    if await self._session(t, ws):
                        attempt = 0
                finally:
                    self._went_offline(t)
                    await ws.close()
            await asyncio.sleep(self._delay(attempt))
            attempt += 1

    def _went_online(self, t, ports):
        with self._cond:
            t.online, t.online_at, t.ports = True, time.monotonic(), ports
            for port in ports.values():
                self.assigned[port].add(t.code)
            self._online += 1
            self._cond.notify_all()

    def _went_offline(self, t):
        with self._cond:
            if t.online:
                t.online, t.offline_at = False, time.monotonic()
                self._online -= 1
                self._cond.notify_all()

    async def _session(self, t, ws):
        """Runs one connection to its end; True when it got online."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.answer_timeout
        expected, ports, connected = set(), {}, False
        try:
            while True:
                timeout = None if t.online else deadline - loop.time()
                if timeout is not None and timeout <= 0:
                    self._fail("no answer in time")
                    return False
                raw = await asyncio.wait_for(ws.recv(), timeout)
                if isinstance(raw, bytes):
                    continue
                msg = json.loads(raw)
                kind = msg.get("type")
                if kind == "connected":
                    connected = True
                    await ws.send(json.dumps({"type": "client_info", "local_port": 8000}))
                    if t.local_tcp is not None:
                        expected.add("tcp")
                        await ws.send(json.dumps({"type": "tcp_register", "services": [
                            {"local_port": t.local_tcp, "name": f"svc-{t.index}"}]}))
                    if t.local_http is not None:
                        expected.add("http")
                        await ws.send(json.dumps({"type": "http_port_register", "local_port": t.local_http}))
                elif kind == "tcp_registered" and "tcp" in expected:
                    expected.discard("tcp")
                    services = msg.get("services") or []
                    mine = [s for s in services if s.get("local_port") == t.local_tcp]
                    if len(services) == 1 and mine and mine[0].get("routing") == "range":
                        ports["tcp"] = mine[0]["public_port"]
                    else:
                        t.errors.append(f"tcp_registered {services}")
                elif kind == "http_port_registered" and "http" in expected:
                    expected.discard("http")
                    if "public_port" in msg:
                        ports["http"] = msg["public_port"]
                    else:
                        t.errors.append(f"http_port_registered {msg.get('error')}")
                elif kind == "ping":
                    await ws.send('{"type":"pong"}')
                elif kind == "tcp_open":
                    # Nothing listens behind these tunnels.
                    await ws.send(json.dumps({"type": "tcp_close", "stream_id": msg.get("stream_id", "")}))
                if connected and not expected and not t.online:
                    self._went_online(t, ports)
        except asyncio.TimeoutError:
            self._fail("no answer in time")
        except websockets.ConnectionClosed:
            if not t.online:
                self._fail("closed before online")
        except (OSError, ValueError) as e:
            self._fail(f"session failed: {type(e).__name__}")
        return t.online


# ---- the server's own view ----

def status_view(session, base):
    """Online codes and their ports as /api/tunnel-status reports them."""
    tunnels = session.get(f"{base}/api/tunnel-status", timeout=60).json()["tunnels"]
    view = {}
    for code, entry in tunnels.items():
        ports = {}
        for service in entry.get("tcp_services") or []:
            ports["tcp"] = service["public_port"]
        if "http_url" in entry:
            ports["http"] = int(entry["http_url"].rsplit(":", 1)[1])
        view[code] = ports
    return view


def stored_view(db_path):
    """code -> ports as the database keeps them."""
    db = sqlite3.connect(db_path, timeout=60)
    try:
        view = defaultdict(dict)
        for code, port in db.execute("SELECT tunnel_code, public_port FROM tunnel_tcp_port"):
            view[code]["tcp"] = port
        for code, port in db.execute("SELECT tunnel_code, public_port FROM tunnel_http_port"):
            view[code]["http"] = port
        return dict(view)
    finally:
        db.close()


def shared_ports(view):
    """Public ports that appear under more than one code of a view."""
    owners = defaultdict(set)
    for code, ports in view.items():
        for port in ports.values():
            owners[port].add(code)
    return {p: sorted(c) for p, c in owners.items() if len(c) > 1}


def differences(expected, got):
    """Codes whose ports in `got` are not those of `expected`."""
    return {code: (ports, got.get(code)) for code, ports in expected.items() if got.get(code) != ports}


def expected_kinds(tunnels, view):
    """Codes whose ports do not match what their kind registers."""
    wrong = {}
    for t in tunnels:
        want = {k for k, port in (("tcp", t.local_tcp), ("http", t.local_http)) if port is not None}
        if set(view.get(t.code, {})) != want:
            wrong[t.code] = (t.kind, view.get(t.code))
    return wrong


def rss_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB, or (0, 0) when it is gone."""
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    key, value = line.split(":", 1)
                    values[key] = int(value.split()[0])
    except OSError:
        pass
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


class Sampler:
    """Samples a process's RSS while it runs, and optionally the status API."""

    def __init__(self, pid, interval=0.05, poll=None, poll_interval=1.0):
        self.pid, self.interval = pid, interval
        self.samples = []  # (monotonic time, VmRSS KiB)
        self.peak_hwm = 0
        self.poll, self.poll_interval = poll, poll_interval
        self.polls = []  # (monotonic time, result of poll())
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._sample, daemon=True)]
        if poll is not None:
            self._threads.append(threading.Thread(target=self._poll, daemon=True))
        for th in self._threads:
            th.start()

    def _sample(self):
        while not self._stop.is_set():
            rss, hwm = rss_kib(self.pid)
            self.samples.append((time.monotonic(), rss))
            self.peak_hwm = max(self.peak_hwm, hwm)
            self._stop.wait(self.interval)

    def _poll(self):
        while not self._stop.is_set():
            try:
                self.polls.append((time.monotonic(), self.poll()))
            except Exception as e:  # the server may still be starting
                self.polls.append((time.monotonic(), e))
            self._stop.wait(self.poll_interval)

    def views(self):
        """(time, view) of the polls that got an answer."""
        return [(at, view) for at, view in list(self.polls) if not isinstance(view, Exception)]

    def wait_for_view(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.views() and time.monotonic() < deadline:
            time.sleep(0.1)

    def peak_rss(self, outside=()):
        """Highest sampled RSS, leaving out samples within the given (start, end) windows."""
        return max((rss for at, rss in self.samples
                    if not any(start <= at <= end for start, end in outside)), default=0)

    def stop(self):
        self._stop.set()
        for th in self._threads:
            th.join(70)


def connect_all(fleet, srv, timeout):
    """Starts the fleet against a fresh server; returns the first assignment
    (code -> ports) and its figures. Raises when not every tunnel got online."""
    t0 = time.monotonic()
    fleet.start()
    if not fleet.wait_online(len(fleet.tunnels), timeout):
        raise AssertionError(f"only {fleet.online_count()} of {len(fleet.tunnels)} tunnels online "
                             f"within {timeout}s; failures {fleet.counters()[1]}")
    times = [t.online_at - t0 for t in fleet.tunnels]
    return fleet.snapshot(), {"all_online_s": max(times), "rss_kib": rss_kib(srv.proc.pid)[0]}


def restart_storm(fleet, srv, start, how, login, baseline, timeout, settle=3.0, poll_status=True):
    """Stops the server (`how`: "kill" for SIGKILL, "term" for SIGTERM),
    starts it again on the same database while every client retries, and
    measures until all are back. `start()` starts the server without waiting
    for it; `login(srv)` gives a logged-in API session (admin sessions do not
    survive a restart). Returns (new server, result dict); the result's
    "problems" list is empty when every check held."""
    problems = []
    if how == "kill":
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait(timeout=20)
    else:
        srv.stop(signal.SIGTERM, timeout=30)
    if not fleet.wait_offline(30):
        problems.append(f"{fleet.online_count()} clients did not notice the server going away")
    attempts0, failures0 = fleet.counters()

    t0 = time.monotonic()
    srv = start()
    n = len(fleet.tunnels)
    api, logins = [], []

    def poll():
        if not api:
            # Checking the admin password is meant to cost memory (a slow
            # hash); its window is kept apart from the storm's peak.
            started = time.monotonic()
            try:
                api.append(login(srv))
            finally:
                logins.append((started - 0.1, time.monotonic() + 0.3))
        return status_view(api[0], srv.base)

    sampler = Sampler(srv.proc.pid, poll=poll if poll_status else None)
    srv.wait_listening(timeout=30)
    t_listen = time.monotonic() - t0
    back = fleet.wait_online(n, timeout)
    t_end = time.monotonic()
    rss_at_all, _ = rss_kib(srv.proc.pid)
    if not back:
        problems.append(f"only {fleet.online_count()} of {n} tunnels back within {timeout}s")
    time.sleep(settle)
    if poll_status:
        sampler.wait_for_view(20)
    sampler.stop()
    rss_after, hwm = rss_kib(srv.proc.pid)
    attempts1, failures1 = fleet.counters()
    failures = failures1 - failures0

    times = sorted(t.online_at - t0 for t in fleet.tunnels
                   if t.online and t.online_at is not None and t.online_at >= t0)
    now = fleet.snapshot()
    mismatched = differences(baseline, now)
    if mismatched:
        problems.append(f"{len(mismatched)} tunnels told other ports than before, e.g. "
                        f"{list(mismatched.items())[:3]}")
    conflicts = fleet.conflicts()
    if conflicts:
        problems.append(f"ports given to two tunnels: {list(conflicts.items())[:5]}")
    errors = [(t.code, t.errors[-1]) for t in fleet.tunnels if t.errors]
    if errors:
        problems.append(f"{len(errors)} tunnels had a registration refused, e.g. {errors[:3]}")
    if srv.proc.poll() is not None:
        problems.append(f"server exited with {srv.proc.returncode}")

    # Snapshots of the status API taken during the storm: never one port
    # under two codes, and when it first showed every tunnel online.
    admin_all = None
    snapshot_conflicts = 0
    views = sampler.views()
    for at, view in views:
        if shared_ports(view):
            snapshot_conflicts += 1
        if admin_all is None and len(view) == n:
            admin_all = at - t0
    if snapshot_conflicts:
        problems.append(f"{snapshot_conflicts} status snapshots showed a port under two tunnels")
    # A client that gave up on a slow upgrade leaves a connection the server
    # may still admit; its retry is then turned away as a duplicate.
    log = srv.output()
    server_refusals = {"duplicate rejected": log.count("rejecting duplicate connection"),
                       "store busy (503)": log.count("Tunnel connection refused for now"),
                       "upgrade failed": log.count("WebSocket upgrade failed")}
    return srv, {
        "how": how,
        "tunnels": n,
        "listening_s": t_listen,
        "first_online_s": times[0] if times else None,
        "median_online_s": statistics.median(times) if times else None,
        "all_online_s": (max(times) if back and times else None),
        "wait_s": t_end - t0,
        "admin_all_online_s": admin_all,
        "status_polls": len(views),
        "peak_rss_kib": sampler.peak_rss(outside=logins),
        "hwm_kib": max(sampler.peak_hwm, hwm),
        "rss_at_all_online_kib": rss_at_all,
        "rss_after_kib": rss_after,
        "attempts": attempts1 - attempts0,
        "failures": dict(failures),
        "server_refusals": {k: v for k, v in server_refusals.items() if v},
        "conflicts": len(conflicts),
        "mismatched": len(mismatched),
        "problems": problems,
    }


def check_server_view(session, base, db_path, baseline):
    """The API's live view and the stored assignments against the clients'
    answers; returns the list of problems found."""
    problems = []
    live = status_view(session, base)
    if set(live) != set(baseline):
        problems.append(f"status API shows {len(live)} online of {len(baseline)}; missing e.g. "
                        f"{sorted(set(baseline) - set(live))[:3]}")
    for name, view in (("status API", live), ("database", stored_view(db_path))):
        shared = shared_ports(view)
        if shared:
            problems.append(f"{name}: ports under two tunnels {list(shared.items())[:5]}")
        wrong = differences({c: p for c, p in baseline.items() if p}, view)
        if wrong:
            problems.append(f"{name}: {len(wrong)} tunnels with other ports, e.g. {list(wrong.items())[:3]}")
    silent = [p for ports in baseline.values() for p in ports.values() if not listening(p)]
    if silent:
        problems.append(f"{len(silent)} assigned ports have no listener, e.g. {silent[:5]}")
    return problems
