"""Port numbers outside 1-65535, from the configuration or a client, are
refused with a clear cause where they are used, never wrapped into another
port: the process listens on exactly the ports that remain valid."""
import os
import re
import time

import pytest

from conftest import add_tunnel

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
BAD = ["-1", "65536", "70000"]


def listening_ports(pid):
    """The TCP ports the process has listening sockets on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if m := re.fullmatch(r"socket:\[(\d+)\]", link):
            inodes.add(m.group(1))
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def settled_ports(srv, expected):
    """The listening ports once `expected` are all open (or 10 s passed)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ports = listening_ports(srv.proc.pid)
        if ports >= expected:
            return ports
        time.sleep(0.05)
    return listening_ports(srv.proc.pid)


def invalid(port):
    return re.escape(f"listen tcp: address {port}: invalid port") + "$"


@pytest.mark.parametrize("value", BAD)
@pytest.mark.parametrize("variable", ["SERVER_PORT", "SUBDOMAIN_PORT"])
def test_server_ports_out_of_range_fail_where_they_are_opened(start_server, server_env, variable, value):
    srv = start_server(wait=False, **{variable: value})
    if variable == "SERVER_PORT":
        srv.wait_for_line(STAMP + "HTTP server error: " + invalid(value))
        remaining = {int(server_env["SUBDOMAIN_PORT"])}
    else:
        srv.wait_for_line(STAMP + "Subdomain listener error: " + invalid(value))
        remaining = {int(server_env["SERVER_PORT"])}
    assert settled_ports(srv, remaining) == remaining
    # Like a main port that is taken, the failure is logged and the process
    # stays up for the rest.
    assert srv.proc.poll() is None
    assert srv.stop() == 0


RANGES = [
    # (start, end, the ports two services are given in turn; a range of one
    # port has nothing for the second)
    ("-1", "-1", [-1]),
    ("65536", "65545", [65536, 65537]),
    ("70000", "70009", [70000, 70001]),
]


@pytest.mark.parametrize("start,end,given", RANGES, ids=[f"{s}..{e}" for s, e, _ in RANGES])
def test_tcp_range_out_of_bounds_fails_each_listener(start_server, server_env, clients, start, end, given):
    srv = start_server(TCP_PORT_START=start, TCP_PORT_END=end)
    add_tunnel(srv.env["DB_PATH"], "TCPRANGE", "tcp-range-key")
    c = clients(srv, "tcp-range-key").connect()
    c.wait_type("connected")
    c.send({"type": "tcp_register", "services": [{"local_port": 22}, {"local_port": 23}]})
    c.wait_type("tcp_registered")
    for port in given:
        srv.wait_for_line(STAMP + rf"TCP listener failed: port {port}: " + invalid(port))
    base = {srv.port, int(server_env["SUBDOMAIN_PORT"])}
    assert settled_ports(srv, base) == base


@pytest.mark.parametrize("start,end", [("-1", "-1"), ("65536", "65545"), ("70000", "70009")])
def test_http_range_out_of_bounds_fails_the_listener(start_server, server_env, clients, start, end):
    srv = start_server(HTTP_PORT_START=start, HTTP_PORT_END=end)
    add_tunnel(srv.env["DB_PATH"], "HTTPRANG", "http-range-key")
    c = clients(srv, "http-range-key").connect()
    c.wait_type("connected")
    c.send({"type": "http_port_register", "local_port": 3000})
    assert c.wait_type("http_port_registered")["public_port"] == int(start)
    srv.wait_for_line(STAMP + rf"HTTP port listener failed: port {start}: " + invalid(start))
    base = {srv.port, int(server_env["SUBDOMAIN_PORT"])}
    assert settled_ports(srv, base) == base


def test_shared_port_named_by_a_client_outside_the_port_space_is_not_wrapped(start_server, server_env, clients):
    """A tunnel with a subdomain asks for its service on port 70000 (which
    would wrap to 4464); it gets a range port instead."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "SHAREBAD", "share-bad-key")
    c = clients(srv, "share-bad-key").connect()
    c.wait_type("connected")
    c.send({"type": "subdomain_register", "subdomain": "wide", "local_port": 3000})
    c.wait_type("subdomain_registered")
    c.send({"type": "tcp_register", "services": [{"local_port": 70000}]})
    services = c.wait_type("tcp_registered")["services"]
    range_port = int(server_env["TCP_PORT_START"])
    assert [(s["public_port"], s["routing"]) for s in services] == [(range_port, "range")]
    srv.wait_for_line(STAMP + "Tunnel SHAREBAD subdomain TCP registration failed for port 70000: "
                      "shared TCP listener failed on port 70000: " + invalid(70000))
    expected = {srv.port, int(server_env["SUBDOMAIN_PORT"]), range_port}
    assert settled_ports(srv, expected) == expected
