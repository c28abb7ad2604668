"""What a connected client reports about itself (client_info, p2p_info) and
how its TCP services are registered (tcp_register)."""
import json
import socket

import pytest
import requests

from conftest import add_tunnel, query_db

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "


def connected(srv, clients, code, key):
    add_tunnel(srv.env["DB_PATH"], code, key)
    client = clients(srv, key).connect()
    client.wait_type("connected")
    return client


def register(client, services):
    index = len(client.of_type("tcp_registered"))
    client.send({"type": "tcp_register", "services": services})
    return client.wait_nth("tcp_registered", index)


def test_client_info_sets_the_local_target(start_server, clients):
    """Messages without a numeric local_port are ignored; an empty or missing
    host means localhost; numbers are truncated."""
    srv = start_server()
    db = srv.env["DB_PATH"]
    client = connected(srv, clients, "INF12345", "info-key")
    cases = [
        ({"local_port": "8080", "local_host": "10.0.0.9"}, None),
        ({"local_host": "10.0.0.9"}, None),
        ({"local_port": 8080, "local_host": "10.0.0.5"}, ("10.0.0.5", 8080)),
        ({"local_port": 3000}, ("localhost", 3000)),
        ({"local_port": 9000.9, "local_host": ""}, ("localhost", 9000)),
    ]
    for message, want in cases:
        start = len(srv.lines)
        client.send(dict(message, type="client_info"))
        if want is None:
            continue  # the next accepted message shows it left no trace
        host, port = want
        srv.wait_for_line(STAMP + rf"Tunnel INF12345 client info: {host}:{port}$", start=start)
        assert query_db(db, "SELECT local_host, local_port FROM tunnel WHERE code = 'INF12345'") == [(host, port)]
    assert srv.output().count("client info:") == 3


# A value 40 levels deep.
NESTED = 1
for _ in range(40):
    NESTED = [NESTED]


@pytest.mark.parametrize(
    "message, stored, public_url, line, location",
    [
        (
            {"mode": "auto", "urls": [{"url": "http://203.0.113.5:8080", "type": "upnp"}, {"type": "ipv6", "url": "http://[2001:db8::1]:8080"}]},
            {"mode": "auto", "urls": [{"type": "upnp", "url": "http://203.0.113.5:8080"}, {"type": "ipv6", "url": "http://[2001:db8::1]:8080"}]},
            "http://203.0.113.5:8080",
            r"Tunnel P2P12345 P2P mode: auto$",
            "http://203.0.113.5:8080/x?y=1",
        ),
        (
            {"urls": [], "public_url": "  http://198.51.100.7:9000 \n"},
            {"mode": "upnp", "urls": [{"type": "upnp", "url": "http://198.51.100.7:9000"}]},
            "http://198.51.100.7:9000",
            r"Tunnel P2P12345 P2P enabled \(legacy\): http://198\.51\.100\.7:9000$",
            "http://198.51.100.7:9000/x?y=1",
        ),
        # An entry nested deeper than common JSON readers go by default is
        # kept, and the stored list still reads back for callers.
        (
            {"mode": "auto", "urls": [{"type": "upnp", "url": "http://203.0.113.6:8080"}, {"type": "note", "x": NESTED}]},
            {"mode": "auto", "urls": [{"type": "upnp", "url": "http://203.0.113.6:8080"}, {"type": "note", "x": NESTED}]},
            "http://203.0.113.6:8080",
            r"Tunnel P2P12345 P2P mode: auto$",
            "http://203.0.113.6:8080/x?y=1",
        ),
        # The row's public URL outlives the connect (which clears only the
        # peer-to-peer text), so callers still go there.
        ({"urls": [], "public_url": "   "}, None, "http://old.example", None, "http://old.example/x?y=1"),
    ],
    ids=["url list", "legacy public_url", "deeply nested entry", "nothing"],
)
def test_p2p_info_stores_direct_addresses(start_server, clients, message, stored, public_url, line, location):
    srv = start_server()
    db = srv.env["DB_PATH"]
    add_tunnel(db, "P2P12345", "p2p-key", public_url="http://old.example")
    client = clients(srv, "p2p-key").connect()
    client.wait_type("connected")
    client.send(dict(message, type="p2p_info"))
    if line is not None:
        srv.wait_for_line(STAMP + line)
    register(client, [])  # a round trip: the message has been handled
    (p2p, url), = query_db(db, "SELECT p2p_info, public_url FROM tunnel WHERE code = 'P2P12345'")
    if stored is None:
        assert p2p is None
        assert "P2P mode" not in srv.output() and "P2P enabled" not in srv.output()
    else:
        assert p2p == json.dumps(stored, separators=(",", ":"), sort_keys=True)
    assert url == public_url
    # Callers of the online tunnel are sent to what was just reported.
    r = requests.get(f"http://127.0.0.1:{srv.port}/P2P12345/x?y=1", allow_redirects=False, timeout=10)
    assert (r.status_code, r.headers.get("Location")) == (302, location)


def test_tcp_register_reports_what_was_registered(start_server, clients):
    """Entries without a usable local port are skipped; names default to
    port-N; every service is stored; an empty list is answered with null."""
    srv = start_server()
    db = srv.env["DB_PATH"]
    start = int(srv.env["TCP_PORT_START"])
    client = connected(srv, clients, "SVC12345", "svc-key")

    reply = register(client, [{"local_port": 22, "name": "ssh"}, {"local_port": 0, "name": "zero"}, "junk",
                              {"name": "no port"}, {"local_port": 8080.7, "name": ""}])
    assert reply == {
        "type": "tcp_registered",
        "services": [
            {"local_port": 22, "public_port": start, "name": "ssh", "routing": "range"},
            {"local_port": 8080, "public_port": start + 1, "name": "port-8080", "routing": "range"},
        ],
        "subdomain_host": "",
    }
    srv.wait_for_line(
        STAMP + rf"Tunnel SVC12345 TCP services registered: \[map\[local_port:22 name:ssh public_port:{start} "
        rf"routing:range\] map\[local_port:8080 name:port-8080 public_port:{start + 1} routing:range\]\]$")
    assert sorted(query_db(db, "SELECT local_port, public_port, name FROM tunnel_tcp_port WHERE tunnel_code = 'SVC12345'")) == [
        (22, start, "ssh"), (8080, start + 1, "port-8080")]

    assert register(client, []) == {"type": "tcp_registered", "services": None, "subdomain_host": ""}
    srv.wait_for_line(STAMP + r"Tunnel SVC12345 TCP services registered: \[\]$")
    index = len(client.of_type("tcp_registered"))
    client.send({"type": "tcp_register", "services": {"local_port": 22}})
    assert client.wait_nth("tcp_registered", index)["services"] is None, "services must be a list"


def test_listener_that_cannot_bind_gives_its_port_up(start_server, clients):
    """The service is still reported, the failure is logged, and the port
    becomes free for the next tunnel once it can be bound."""
    srv = start_server()
    start = int(srv.env["TCP_PORT_START"])
    squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    squatter.bind(("0.0.0.0", start))
    squatter.listen(1)
    try:
        first = connected(srv, clients, "BND12345", "bind-key")
        assert register(first, [{"local_port": 22}])["services"][0]["public_port"] == start
        srv.wait_for_line(
            STAMP + rf"TCP listener failed: port {start}: listen tcp 0\.0\.0\.0:{start}: bind: address already in use$")
    finally:
        squatter.close()
    second = connected(srv, clients, "SEC12345", "second-key")
    got = register(second, [{"local_port": 1000 + i} for i in range(10)])
    assert [s["public_port"] for s in got["services"]][-1] == start, "the failed port was given up"
    srv.wait_for_line(STAMP + rf"TCP listener started: port {start} -> tunnel SEC12345 \(local port 1009\)$")
