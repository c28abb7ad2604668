"""Shared public TCP ports: tunnels with subdomains behind one port, told
apart by the TLS server name, or given to the port's sole or default owner;
the bytes the server looked at reach the service first; and the cases in
which a service gets a range port instead."""
import re
import socket
import subprocess
import time

import pytest

from conftest import add_tunnel, free_port, query_db
from tcp_services import connect, wait_closed
from tls_services import Recorder, TlsGreeter, client_hello, make_certificate, tls_greeting

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
BASE = "tunnel.test"
# Clients of plain protocols on shared ports must speak first, as ssh does.
SSH_HELLO = b"SSH-2.0-test\r\n"


@pytest.fixture
def srv(start_server):
    return start_server(SUBDOMAIN_BASE=BASE)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("tls"))


class Services:
    """Local services started by a test, closed at its end."""

    def __init__(self):
        self.started = []

    def add(self, service):
        self.started.append(service)
        return service


@pytest.fixture
def services():
    s = Services()
    yield s
    for service in s.started:
        service.close()


def tunnel(srv, clients, code, subdomain, targets, tcp_default=None):
    """A connected scripted client of a new tunnel holding `subdomain`, whose
    TCP streams for each local port go to the service port given."""
    key = f"key-{code}"
    add_tunnel(srv.env["DB_PATH"], code, key)
    client = clients(srv, key, tcp_targets=targets).connect()
    client.wait_type("connected")
    reg = {"type": "subdomain_register", "subdomain": subdomain, "local_port": 3000}
    if tcp_default is not None:
        reg["tcp_default"] = tcp_default
    client.send(reg)
    client.wait_type("subdomain_registered")
    return client


def register(client, *ports):
    """Sends tcp_register for the local ports; returns the reply."""
    before = len(client.of_type("tcp_registered"))
    client.send({"type": "tcp_register",
                 "services": [{"local_port": p, "name": f"svc-{p}"} for p in ports]})
    client.wait_for(lambda m: len(client.of_type("tcp_registered")) > before, what="tcp_registered")
    return client.of_type("tcp_registered")[before]


def first_line(port, send=b"", timeout=10):
    """Connects, sends `send`, returns the first line the far side says
    (None when it closes without a word)."""
    with connect(port, timeout=timeout) as s:
        if send:
            s.sendall(send)
        data = b""
        try:
            while not data.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data.decode() or None


def test_tls_clients_reach_their_tunnel_by_server_name(srv, clients, services, certificate):
    """Two tunnels on one shared port: Python's TLS client and openssl
    s_client reach each by its name, in any letter case; a name of neither
    and a hello without a name are refused as ambiguous."""
    port = free_port()
    alice_tls = services.add(TlsGreeter("alice", *certificate))
    bob_tls = services.add(TlsGreeter("bob", *certificate))
    alice = tunnel(srv, clients, "ALICE001", "alice", {port: alice_tls.port})
    bob = tunnel(srv, clients, "BOBB0001", "bob", {port: bob_tls.port})

    assert register(alice, port) == {
        "type": "tcp_registered", "subdomain_host": f"alice.{BASE}",
        "services": [{"local_port": port, "public_port": port, "name": f"svc-{port}", "routing": "subdomain"}],
    }
    srv.wait_for_line(STAMP + re.escape(f"Subdomain TCP listener started: 0.0.0.0:{port} (SNI routing)") + "$")
    assert register(bob, port)["services"][0]["routing"] == "subdomain"

    assert tls_greeting(port, f"alice.{BASE}") == "hello from alice\n"
    assert tls_greeting(port, f"BOB.Tunnel.Test") == "hello from bob\n"
    srv.wait_for_line(STAMP + re.escape(f"Subdomain TCP → :{port} → BOBB0001 (via sni, subdomain=bob)") + "$")

    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", f"alice.{BASE}", "-quiet"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
    )
    assert b"hello from alice" in out.stdout, out.stderr

    # Neither the other subdomain's name nor a name outside the base makes
    # a route when two tunnels share the port without a default.
    for name in (f"carol.{BASE}", "alice.elsewhere.test", f"x.alice.{BASE}"):
        assert tls_greeting(port, name) is None, name
    srv.wait_for_line(STAMP + re.escape(f"Ambiguous TCP connection on :{port} (TLS=true, SNI=x.alice.{BASE}) — closing") + "$")


def test_connections_without_a_name_go_to_the_sole_or_default_owner(srv, clients, services):
    """Plain TCP on a shared port: the only registrant takes it; a second
    registrant makes it ambiguous until one of them is the default; a
    tunnel that goes offline has its connections closed."""
    port = free_port()
    alpha_svc = services.add(Recorder("alpha"))
    beta_svc = services.add(Recorder("beta"))
    alpha = tunnel(srv, clients, "ALPHA001", "alpha", {port: alpha_svc.port})
    register(alpha, port)
    assert first_line(port, SSH_HELLO) == "alpha\n"
    srv.wait_for_line(STAMP + re.escape(f"Subdomain TCP → :{port} → ALPHA001 (via port_occupancy, subdomain=alpha)") + "$")

    beta = tunnel(srv, clients, "BETA0001", "beta", {port: beta_svc.port})
    register(beta, port)
    with connect(port) as s:
        s.sendall(SSH_HELLO)
        assert wait_closed(s)
    srv.wait_for_line(STAMP + re.escape(f"Ambiguous TCP connection on :{port} (TLS=false, SNI=) — closing") + "$")

    # beta registers again as the default: it takes plain connections now.
    beta.send({"type": "subdomain_register", "subdomain": "beta", "local_port": 3000, "tcp_default": True})
    beta.wait_nth("subdomain_registered", 1)
    register(beta, port)
    srv.wait_for_line(STAMP + re.escape(f"Subdomain 'beta' set as default for non-TLS on port {port}") + "$")
    assert first_line(port, SSH_HELLO) == "beta\n"

    beta.close()
    with connect(port) as s:
        s.sendall(SSH_HELLO)
        assert wait_closed(s)
    srv.wait_for_line(STAMP + re.escape(f"Subdomain TCP on :{port} → 'beta' — tunnel not found or offline") + "$")


def test_hello_in_two_segments_arrives_whole(srv, clients, services):
    """A ClientHello split over two segments with a pause between them is
    still routed by its name, and the service receives exactly the bytes
    the client sent, those the server looked at first."""
    port = free_port()
    other_svc = services.add(Recorder("other"))
    bob_svc = services.add(Recorder("bob"))
    other = tunnel(srv, clients, "OTHER001", "other", {port: other_svc.port}, tcp_default=True)
    bob = tunnel(srv, clients, "BOBB0002", "bob", {port: bob_svc.port})
    register(other, port)
    register(bob, port)

    hello = client_hello(f"bob.{BASE}")
    assert len(hello) > 300
    tail = b"after the hello: " + bytes(range(256)) * 40
    with connect(port) as s:
        s.sendall(hello[:100])
        time.sleep(0.5)
        s.sendall(hello[100:])
        assert s.recv(4096) == b"bob\n"
        s.sendall(tail)
        s.shutdown(socket.SHUT_WR)
        assert wait_closed(s)
    assert bob_svc.wait_received(1) == hello + tail
    assert other_svc.received == []


def test_silent_client_is_closed_after_five_seconds(srv, clients, services):
    port = free_port()
    svc = services.add(Recorder("alpha"))
    alpha = tunnel(srv, clients, "QUIET001", "alpha", {port: svc.port})
    register(alpha, port)
    with connect(port, timeout=15) as s:
        started = time.monotonic()
        assert wait_closed(s, timeout=12)
        assert time.monotonic() - started >= 4.5
    srv.wait_for_line(STAMP + re.escape(f"SNI peek failed on :{port}: peek read failed: i/o timeout") + "$")
    assert svc.received == []


def test_ports_that_cannot_be_shared_fall_back_to_the_range(srv, clients, services):
    """The server's own port, a port held by range or HTTP-port forwarding,
    and a port another program listens on give the service a range port,
    with the reason in the log; the range port carries its connections."""
    tcp_start, tcp_end = int(srv.env["TCP_PORT_START"]), int(srv.env["TCP_PORT_END"])
    # A tunnel without a subdomain holds a range port and an HTTP port.
    add_tunnel(srv.env["DB_PATH"], "PLAIN001", "plain-key")
    plain = clients(srv, "plain-key").connect()
    plain.wait_type("connected")
    range_port = register(plain, 4000)["services"][0]["public_port"]
    plain.send({"type": "http_port_register", "local_port": 8080})
    http_port = plain.wait_type("http_port_registered")["public_port"]
    squatter = socket.socket()
    squatter.bind(("0.0.0.0", 0))
    squatter.listen(1)
    taken = squatter.getsockname()[1]

    own = int(srv.env["SERVER_PORT"])
    echo = services.add(Recorder("fallback"))
    targets = {p: echo.port for p in (own, range_port, http_port, taken)}
    carol = tunnel(srv, clients, "CAROL001", "carol", targets)
    try:
        reply = register(carol, own, range_port, http_port, taken)
    finally:
        squatter.close()
    for service in reply["services"]:
        assert service["routing"] == "range", service
        assert tcp_start <= service["public_port"] <= tcp_end
        assert service["public_port"] != range_port
    assert [s["local_port"] for s in reply["services"]] == [own, range_port, http_port, taken]
    assert reply["subdomain_host"] == f"carol.{BASE}"

    reasons = [
        (own, f"port {own} is reserved for server use"),
        (range_port, f"port {range_port} is allocated by legacy TCP forwarding"),
        (http_port, f"port {http_port} is allocated by HTTP port forwarding"),
    ]
    for port, reason in reasons:
        srv.wait_for_line(STAMP + re.escape(
            f"Tunnel CAROL001 subdomain TCP port {port} not available ({reason}), falling back to range") + "$")
    srv.wait_for_line(STAMP + re.escape(
        f"Tunnel CAROL001 subdomain TCP registration failed for port {taken}: shared TCP listener failed on port "
        f"{taken}: listen tcp 0.0.0.0:{taken}: bind: address already in use") + "$")
    # The failed listener left no registration behind: the port can be
    # shared once it is free.
    assert first_line(reply["services"][0]["public_port"]) == "fallback\n"
    carol2 = register(carol, taken)
    assert carol2["services"][0]["routing"] == "subdomain"


def test_shared_port_survives_a_restart(start_server, clients, services, tmp_path):
    """After a restart the tunnel's service is offered on the same shared
    port again, not pushed onto the range by its own stored record."""
    port = free_port()
    svc = services.add(Recorder("alpha"))
    srv = start_server(SUBDOMAIN_BASE=BASE)
    alpha = tunnel(srv, clients, "ALPHA002", "alpha", {port: svc.port})
    assert register(alpha, port)["services"][0]["routing"] == "subdomain"
    assert query_db(srv.env["DB_PATH"], "SELECT local_port, public_port FROM tunnel_tcp_port") == [(port, port)]
    alpha.close()
    srv.stop()

    srv = start_server(SUBDOMAIN_BASE=BASE)
    again = clients(srv, "key-ALPHA002", tcp_targets={port: svc.port}).connect()
    again.wait_type("connected")
    again.send({"type": "subdomain_register", "subdomain": "alpha", "local_port": 3000})
    again.wait_type("subdomain_registered")
    service = register(again, port)["services"][0]
    assert (service["routing"], service["public_port"]) == ("subdomain", port)
    assert first_line(port, SSH_HELLO) == "alpha\n"
