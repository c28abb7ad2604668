"""Per-tunnel HTTP ports: ports handed out in rotation from the HTTP range,
requests on a port relayed to its tunnel, and a port that stays its
tunnel's across disconnections and restarts."""
import json
import socket

import requests

from conftest import add_tunnel, query_db
from tunnel_client import echo_handler

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "


def online(srv, clients, code, key, **kwargs):
    if not query_db(srv.env["DB_PATH"], "SELECT 1 FROM tunnel WHERE code = ?", (code,)):
        add_tunnel(srv.env["DB_PATH"], code, key)
    client = clients(srv, key, **kwargs).connect()
    client.wait_type("connected")
    return client


def register_port(client, local_port):
    index = len(client.of_type("http_port_registered"))
    client.send({"type": "http_port_register", "local_port": local_port})
    return client.wait_nth("http_port_registered", index)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


def get(port, path):
    return requests.get(f"http://127.0.0.1:{port}{path}", timeout=10)


def test_ports_go_round_the_range_until_it_is_full(start_server, server_env, clients):
    """Three tunnels registering in turn get three consecutive ports; a
    fourth, with the range full, is told there is none; what was given is
    stored with its local port."""
    first = int(server_env["HTTP_PORT_START"])
    srv = start_server(HTTP_PORT_END=first + 2)
    codes = ["HPA00001", "HPB00002", "HPC00003"]
    for i, code in enumerate(codes):
        client = online(srv, clients, code, f"key-{code}")
        reply = register_port(client, 3000 + i)
        assert reply == {
            "type": "http_port_registered",
            "local_port": 3000 + i,
            "public_port": first + i,
            "http_url": f"http://localhost:{first + i}",
        }
        srv.wait_for_line(STAMP + rf"Tunnel {code} HTTP port allocated: http://localhost:{first + i} -> localhost:{3000 + i}$")
    late = online(srv, clients, "HPD00004", "key-HPD00004")
    assert register_port(late, 3009) == {"type": "http_port_registered", "error": "no available ports"}
    rows = query_db(srv.env["DB_PATH"], "SELECT tunnel_code, local_port, public_port FROM tunnel_http_port ORDER BY public_port")
    assert rows == [(code, 3000 + i, first + i) for i, code in enumerate(codes)]


def test_requests_on_the_port_reach_the_tunnel(start_server, clients):
    """The path and raw query arrive as the url, the body and method intact,
    routed as "http_port"; a message without a numeric local_port gets no
    reply at all."""
    srv = start_server()
    client = online(srv, clients, "HPR12345", "relay-key", on_request=echo_handler)
    client.send({"type": "http_port_register", "local_port": "8080"})
    port = register_port(client, 8080)["public_port"]
    assert len(client.of_type("http_port_registered")) == 1

    r = get(port, "/search?q=1")
    assert r.status_code == 200
    echoed = r.json()
    assert (echoed["method"], echoed["url"], echoed["routing_mode"]) == ("GET", "/search?q=1", "http_port")

    r = requests.post(f"http://127.0.0.1:{port}/a%20b/c?x=%2F&y", data=b"payload", timeout=10)
    echoed = r.json()
    assert (echoed["method"], echoed["url"], echoed["body"]) == ("POST", "/a b/c?x=%2F&y", "payload")


def test_port_is_kept_for_its_tunnel_across_disconnects(start_server, clients):
    """After a disconnect the port refuses connections but stays reserved:
    another tunnel gets the next one, and the owner gets its port back."""
    srv = start_server()
    owner = online(srv, clients, "HPK12345", "keep-key")
    port = register_port(owner, 80)["public_port"]
    owner.drop()
    srv.wait_for_line(STAMP + rf"HTTP port listener stopped: port {port}$")
    assert refused(port)

    other = online(srv, clients, "HPO12345", "other-key")
    assert register_port(other, 80)["public_port"] == port + 1

    back = online(srv, clients, "HPK12345", "keep-key", on_request=echo_handler)
    assert register_port(back, 81)["public_port"] == port
    assert get(port, "/again").json()["url"] == "/again"
    assert query_db(srv.env["DB_PATH"], "SELECT local_port, public_port FROM tunnel_http_port WHERE tunnel_code = 'HPK12345'") == [(81, port)]


def test_registering_the_port_again_keeps_its_server(start_server, clients):
    """A second registration in the same session leaves the running server in
    place and in the books: the port still answers, and the disconnect still
    closes it."""
    srv = start_server()
    client = online(srv, clients, "HPT12345", "twice-key", on_request=echo_handler)
    port = register_port(client, 80)["public_port"]
    assert register_port(client, 80)["public_port"] == port
    assert get(port, "/one").json()["url"] == "/one"
    client.drop()
    srv.wait_for_line(STAMP + rf"HTTP port listener stopped: port {port}$")
    assert refused(port)
    assert "HTTP port listener failed" not in srv.output()


def test_port_comes_back_after_a_restart(start_server, clients):
    """The stored port is reserved again at start: a tunnel registering
    first after the restart does not get it, its owner does."""
    srv = start_server()
    owner = online(srv, clients, "HPS12345", "restart-key")
    port = register_port(owner, 80)["public_port"]
    owner.close()
    assert srv.stop() == 0

    srv = start_server()
    srv.wait_for_line(STAMP + rf"HTTP port restored: {port} -> tunnel HPS12345$")
    srv.wait_for_line(STAMP + rf"Restored 1 HTTP port mappings, next port: {port + 1}$")
    other = online(srv, clients, "HPN12345", "newcomer-key")
    assert register_port(other, 80)["public_port"] == port + 1
    back = online(srv, clients, "HPS12345", "restart-key", on_request=echo_handler)
    assert register_port(back, 80)["public_port"] == port
    assert get(port, "/search?q=1").json()["url"] == "/search?q=1"


def test_port_outlives_running_out_of_descriptors(start_server, clients):
    """With the server's descriptor limit reached, connections wait in the
    backlog instead of ending the port's accept loop; once descriptors are
    free again the port serves as before."""
    import os
    import resource

    srv = start_server()
    client = online(srv, clients, "HPE12345", "emfile-key", on_request=echo_handler)
    port = register_port(client, 80)["public_port"]
    assert get(port, "/before").json()["url"] == "/before"

    pid = srv.proc.pid
    in_use = len(os.listdir(f"/proc/{pid}/fd"))
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 2, hard))
    crowd = []
    try:
        for _ in range(12):
            crowd.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        for s in crowd:
            s.sendall(b"GET /crowd HTTP/1.1\r\nHost: x\r\n\r\n")
        # Some were accepted and answered, the rest are stuck in the backlog
        # while accept fails; the first one is always among the answered.
        crowd[0].settimeout(10)
        assert crowd[0].recv(12) == b"HTTP/1.1 200"
    finally:
        for s in crowd:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    assert get(port, "/after").json()["url"] == "/after"
    assert srv.proc.poll() is None
