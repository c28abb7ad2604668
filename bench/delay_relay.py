#!/usr/bin/python3
"""A TCP relay on loopback that holds every byte for a fixed time in each
direction: a long path for machines where `tc netem` is not available.

    bench/delay_relay.py TARGET_PORT [--delay-ms 25] [--seconds N]

prints the loopback port it listens on, relays to 127.0.0.1:TARGET_PORT and
stops after N seconds (600 by default).

Each direction is a delay line: bytes are stamped when read and written out
once their time has come, so the round trip through the relay grows by twice
the delay while its throughput stays what the machine can copy (each
direction holds up to 64 MiB in flight, more than any window measured here
needs). The relay ends the TCP connections on both sides, so a TCP flow
through it sees loopback round trips; what sees the delay is a protocol that
waits for answers from the far side, such as window updates.
"""
import argparse
import collections
import socket
import threading
import time

CHUNK = 256 * 1024
MAX_HELD = 64 << 20


class _Line:
    """One direction: `src` is read as fast as it sends, `dst` gets each
    byte `delay` seconds after it was read."""

    def __init__(self, src, dst, delay):
        self.src, self.dst, self.delay = src, dst, delay
        self.queue = collections.deque()
        self.held = 0
        self.ended = False
        self.partner = None
        self.cond = threading.Condition()

    def read(self):
        try:
            while True:
                with self.cond:
                    while self.held >= MAX_HELD and not self.ended:
                        self.cond.wait(1)
                    if self.ended:
                        return
                data = self.src.recv(CHUNK)
                with self.cond:
                    if not data:
                        break
                    self.queue.append((time.monotonic() + self.delay, data))
                    self.held += len(data)
                    self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.queue.append((time.monotonic() + self.delay, b""))
            self.cond.notify_all()

    def write(self):
        try:
            while True:
                with self.cond:
                    while not self.queue and not self.ended:
                        self.cond.wait(1)
                    if self.ended:
                        return
                    due, data = self.queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    self.stop()
                    return
                self.dst.sendall(data)
                with self.cond:
                    self.held -= len(data)
                    self.cond.notify_all()
        except OSError:
            self.stop()

    def stop(self):
        with self.cond:
            self.ended = True
            self.cond.notify_all()
        if self.partner is not None and self.partner.ended:
            # Both directions are over: the connection is.
            for s in (self.src, self.dst):
                s.close()


class DelayRelay:
    """Accepts on a free loopback port (`port`) and relays each connection to
    127.0.0.1:`target` with `delay` seconds each way. Threads are daemons;
    close() stops accepting and ends every relayed connection."""

    def __init__(self, target, delay):
        self.target, self.delay = target, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lines = []
        self.socks = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                a, _ = self.listener.accept()
            except OSError:
                return
            try:
                b = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                a.close()
                continue
            for s in (a, b):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            lines = (_Line(a, b, self.delay), _Line(b, a, self.delay))
            lines[0].partner, lines[1].partner = lines[1], lines[0]
            with self.lock:
                self.lines += lines
                self.socks += (a, b)
            for line in lines:
                threading.Thread(target=line.read, daemon=True).start()
                threading.Thread(target=line.write, daemon=True).start()

    def close(self):
        self.listener.close()
        with self.lock:
            for line in self.lines:
                line.stop()
            for s in self.socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def round_trip_ms(port, rounds=5):
    """Median time for one byte to go to an echo service behind the relay and
    back (the caller points the relay at one)."""
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(rounds):
            t0 = time.monotonic()
            s.sendall(b"x")
            if not s.recv(1):
                break
            times.append((time.monotonic() - t0) * 1000)
    times.sort()
    return times[len(times) // 2] if times else float("nan")


def echo_server():
    """A loopback echo service on a free port, for round_trip_ms."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("target", type=int)
    ap.add_argument("--delay-ms", type=float, default=25.0)
    ap.add_argument("--seconds", type=float, default=600.0)
    args = ap.parse_args()
    relay = DelayRelay(args.target, args.delay_ms / 1000)
    print(relay.port, flush=True)
    time.sleep(args.seconds)
    relay.close()


if __name__ == "__main__":
    main()
