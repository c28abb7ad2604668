"""Instructions per request: the server and moleway under callgrind, one
connection at a time, 100-byte and 1 MiB answers from the bench's nginx
through the path relay, and one connection per request through a range
port (what a new TCP stream costs).

On a shared two-core machine the CPU figures of the other groups move by a
fifth from one run to the next, more than most single changes to the relay
are worth. Instructions executed in user space do not: with one connection
there is no batching to vary, and the count repeats to within a few tenths
of a percent. What it leaves out is the kernel (system calls, the loopback
TCP stack), which the CPU figures of the http group cover."""
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

NAME = "instructions"
# A folder to keep each round's callgrind dumps in (the last round's stay).
KEEP_DUMPS = os.environ.get("BENCH_CALLGRIND_DIR")
SIZES = {"small": "100-byte answers", "large": "1 MiB answers"}
# One connection per request through a range port: what a new TCP stream
# costs, measured per connection.
CONNECTIONS = "connections"
LABELS = dict(SIZES, **{CONNECTIONS: "new connections through a range port (per connection)"})


def callgrind_available():
    return subprocess.run(["sh", "-c", "command -v valgrind && command -v callgrind_control"],
                          capture_output=True).returncode == 0


def requests_done(url, seconds, close=False):
    extra = ["-H", "Connection: close"] if close else []
    out = subprocess.run(["wrk", "-t1", "-c1", f"-d{seconds}s", *extra, url], capture_output=True, text=True,
                         check=True).stdout
    match = re.search(r"(\d+) requests in", out)
    if not match:
        raise RuntimeError("wrk printed no request count: " + out[-500:])
    return int(match.group(1))


def dumped_total(path):
    """The event total of a callgrind dump ("summary:" in older versions)."""
    for line in Path(path).read_text().splitlines():
        match = re.match(r"(?:summary|totals):\s*(\d+)", line)
        if match:
            return int(match.group(1))
    raise RuntimeError(f"no total in {path}")


class CountedPair:
    """A server and a moleway of their own, each under callgrind, serving
    the bench's nginx through the path relay and a range port."""

    def __init__(self, env, spawn, wait_port, free_port, add_tunnels, server, client):
        self.tmp = Path(env.tmp) / "instructions"
        self.tmp.mkdir()
        self.port = free_port()
        tcp, http = free_port(), free_port()
        self.range_port = tcp
        environ = dict(os.environ, DB_PATH=str(self.tmp / "tunnel.db"), SERVER_PORT=str(self.port),
                       SUBDOMAIN_PORT=str(free_port()), TCP_PORT_START=str(tcp), TCP_PORT_END=str(tcp),
                       HTTP_PORT_START=str(http), HTTP_PORT_END=str(http))
        self.outputs = {}
        self.code, key = "COUNT001", "count-key-0000"
        self.server = spawn(self.counted("server", server), env=environ, cwd=self.tmp)
        wait_port(self.port, timeout=60)
        add_tunnels(self.tmp / "tunnel.db", [(self.code, key)])
        self.moleway = spawn(self.counted("moleway", client) +
                             ["--server", f"ws://127.0.0.1:{self.port}", "--key", key,
                              "--local", f"127.0.0.1:{env.nginx_port}", "--tcp", str(env.nginx_port)])
        wait_port(self.range_port, timeout=60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", self.url("small")],
                                 capture_output=True, text=True).stdout
            if out == "200":
                return
            time.sleep(0.5)
        raise RuntimeError("moleway under callgrind never served the relay")

    def counted(self, name, binary):
        self.outputs[name] = self.tmp / f"{name}.callgrind"
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={self.outputs[name]}", binary]

    def url(self, what):
        if what == CONNECTIONS:
            return f"http://127.0.0.1:{self.range_port}/small"
        return f"http://127.0.0.1:{self.port}/{self.code}/{what}"

    def measure(self, what, seconds):
        """Instructions per request (per connection) of (server, moleway)."""
        close = what == CONNECTIONS
        requests_done(self.url(what), 2, close)  # warm: pooled connections, grown buffers
        procs = {"server": self.server, "moleway": self.moleway}
        for p in procs.values():
            subprocess.run(["callgrind_control", "-z", str(p.pid)], capture_output=True, check=True)
        n = requests_done(self.url(what), seconds, close)
        counts = {}
        for name, p in procs.items():
            # Each dump is a new numbered file: with the earlier ones gone,
            # the one left is this round's.
            for old in self.tmp.glob(f"{self.outputs[name].name}.*"):
                old.unlink()
            subprocess.run(["callgrind_control", "-d", str(p.pid)], capture_output=True, check=True)
            dumps = list(self.tmp.glob(f"{self.outputs[name].name}.*"))
            if len(dumps) != 1:
                raise RuntimeError(f"callgrind left {len(dumps)} dumps for {name}")
            counts[name] = dumped_total(dumps[0]) / n
            if KEEP_DUMPS:
                # For callgrind_annotate: what the next profile starts from.
                shutil.copy(dumps[0], Path(KEEP_DUMPS) / f"{what}_{name}.out")
        return counts, n

    def close(self):
        for p in (self.moleway, self.server):
            if p.poll() is None:
                p.terminate()
        for p in (self.moleway, self.server):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()


def instructions_group(env, args, **fixtures):
    if not callgrind_available():
        return ["## Instructions per request", "", "Skipped: valgrind is not installed.", ""]
    pair = CountedPair(env, **fixtures)
    try:
        results = {what: [pair.measure(what, max(args.seconds, 5)) for _ in range(args.rounds)] for what in LABELS}
    finally:
        pair.close()
    lines = ["## Instructions per request (callgrind, user space only, one connection)", "",
             "| what | server | moleway | server + moleway | spread of the rounds | requests counted per round |",
             "|---|---|---|---|---|---|"]
    for what, rounds in results.items():
        def median(name):
            values = sorted(r[0][name] for r in rounds)
            return values[len(values) // 2]
        server, moleway = median("server"), median("moleway")
        counted = ", ".join(str(r[1]) for r in rounds)
        spread = max(sum(r[0].values()) for r in rounds) / min(sum(r[0].values()) for r in rounds) - 1
        lines.append(f"| {LABELS[what]} | {server:,.0f} | {moleway:,.0f} | {server + moleway:,.0f} | "
                     f"{spread * 100:.1f} % | {counted} |")
    lines += ["", "Medians of the rounds; the spread is the largest sum over the smallest. Each process runs "
              "about fifty times slower under callgrind, so the counts come from a few hundred requests.", ""]
    return lines
