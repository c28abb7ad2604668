"""A server that runs out of descriptors under a flood of connections pauses
its accepts and recovers by itself once the flood is gone: its API answers,
the tunnel that was connected throughout still relays HTTP and TCP, a new
tunnel can connect, and every listener accepts again."""
import os
import re
import resource
import subprocess
import time

import pytest
import requests

from admin_client import login
from conftest import BINARY, LineLog, ServerProcess, add_tunnel
from tcp_services import EchoServer, connect, recv_exactly
from tunnel_client import echo_handler

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
DESCRIPTORS = 256
CODE, TOKEN = "FDEX1234", "fd-exhaustion-token"
LATE_CODE, LATE_TOKEN = "FDLT5678", "fd-late-token"


class LimitedServer(ServerProcess):
    """The server binary started with a descriptor limit of its own."""

    def __init__(self, env, cwd, descriptors):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, hard))

        self.env = env
        self.proc = subprocess.Popen([BINARY], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=limit)
        self.log = LineLog(self.proc.stdout, "server", self.proc)
        self.port = int(env["SERVER_PORT"])
        self.base = f"http://127.0.0.1:{self.port}"


@pytest.fixture
def limited_server(server_env, tmp_path):
    srv = LimitedServer(server_env, tmp_path, DESCRIPTORS)
    try:
        srv.wait_listening()
        yield srv
    finally:
        srv.kill()


def descriptors_of(srv):
    assert srv.proc.poll() is None, "the server ended:\n" + srv.output()
    return len(os.listdir(f"/proc/{srv.proc.pid}/fd"))


def accepts_failed_on(srv, port, start):
    return any(re.search(STAMP + rf"Accept error on :{port}: Too many open files", line)
               for line in srv.lines[start:])


def test_flood_beyond_the_descriptor_limit_leaves_everything_working(limited_server, clients):
    srv = limited_server
    db = srv.env["DB_PATH"]
    add_tunnel(db, CODE, TOKEN)
    add_tunnel(db, LATE_CODE, LATE_TOKEN)
    with EchoServer() as echo:
        tunnel = clients(srv, TOKEN, on_request=echo_handler, tcp_targets={22: echo.port}).connect()
        tunnel.wait_type("connected")
        tunnel.send({"type": "tcp_register", "services": [{"local_port": 22}]})
        range_port = tunnel.wait_type("tcp_registered")["services"][0]["public_port"]
        tunnel.send({"type": "http_port_register", "local_port": 3000})
        http_port = tunnel.wait_type("http_port_registered")["public_port"]
        subdomain_port = int(srv.env["SUBDOMAIN_PORT"])
        admin = login(srv)  # its connection stays open through the flood
        held = connect(range_port)
        held.sendall(b"before")
        assert recv_exactly(held, 6) == b"before"

        in_use = descriptors_of(srv)
        mark = srv.log.line_count()
        crowd = []
        try:
            # Far more than the limit can hold: the connections the server
            # cannot take wait in the listen queue, each a failed accept.
            for _ in range(2 * DESCRIPTORS):
                if accepts_failed_on(srv, srv.port, mark) and accepts_failed_on(srv, range_port, mark):
                    break
                crowd.append(connect(srv.port))
                crowd.append(connect(range_port))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not (
                accepts_failed_on(srv, srv.port, mark) and accepts_failed_on(srv, range_port, mark)
            ):
                time.sleep(0.1)
            assert accepts_failed_on(srv, srv.port, mark), "the flood reached the main port's limit"
            assert accepts_failed_on(srv, range_port, mark), "the flood reached the range port's limit"
        finally:
            for s in crowd:
                s.close()

        # The server lets go of the flood by itself (checked before anything
        # else: with the sanitizers a handler that runs while no descriptor
        # is free can abort the process, as their checks need one).
        deadline = time.monotonic() + 20
        while descriptors_of(srv) > in_use + 10 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert descriptors_of(srv) <= in_use + 10

        # What was open before the flood went through it.
        held.sendall(b"after")
        assert recv_exactly(held, 5) == b"after"
        held.close()
        made = admin.post(srv.base + "/api/tunnels", json={"name": "after the flood"}, timeout=30)
        assert made.status_code == 200, made.text
        listed = login(srv).get(srv.base + "/api/tunnels", timeout=30)
        assert listed.status_code == 200, listed.text
        assert {t["code"] for t in listed.json()["tunnels"]} >= {CODE, LATE_CODE, made.json()["tunnel"]["code"]}

        assert not tunnel.closed.is_set(), "the connected tunnel kept its control channel"
        for port, path, relayed in [(srv.port, f"/{CODE}/by-path", "/by-path"), (http_port, "/by-port", "/by-port")]:
            r = requests.get(f"http://127.0.0.1:{port}{path}", timeout=30)
            assert r.status_code == 200, r.text
            assert r.json()["url"] == relayed
        with connect(range_port) as sock:
            sock.sendall(b"after the flood")
            assert recv_exactly(sock, 15) == b"after the flood"
        r = requests.get(f"http://127.0.0.1:{subdomain_port}/", headers={"Host": "nobody.localhost"}, timeout=30)
        assert r.status_code == 404

        late = clients(srv, LATE_TOKEN, on_request=echo_handler).connect()
        late.wait_type("connected")
        assert requests.get(srv.base + f"/{LATE_CODE}/late", timeout=30).json()["url"] == "/late"
