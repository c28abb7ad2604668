"""Host-name routing under the subdomain base: registration of names, the
loopback listener's answers by Host header, names that outlive their
session, and the status API's addresses."""
import pytest
import requests

from admin_client import login
from conftest import add_tunnel, query_db
from tunnel_client import echo_handler

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
BASE = "Tunnel.Test"  # mixed case on purpose: hosts are compared in lower case


@pytest.fixture
def srv(start_server):
    srv = start_server(SUBDOMAIN_BASE=BASE)
    srv.wait_for_line(STAMP + rf"Subdomain listener started: 127\.0\.0\.1:{srv.env['SUBDOMAIN_PORT']} \(\*\.Tunnel\.Test\)$")
    return srv


def online(srv, clients, code, key, **kwargs):
    if not query_db(srv.env["DB_PATH"], "SELECT 1 FROM tunnel WHERE code = ?", (code,)):
        add_tunnel(srv.env["DB_PATH"], code, key)
    client = clients(srv, key, **kwargs).connect()
    client.wait_type("connected")
    return client


def claim(client, name, local_port=3000, **extra):
    """Sends subdomain_register; returns the reply (registered or error)."""
    answered = lambda: len(client.of_type("subdomain_registered")) + len(client.of_type("subdomain_error"))
    before = answered()
    client.send(dict({"type": "subdomain_register", "subdomain": name, "local_port": local_port}, **extra))
    client.wait_for(lambda m: answered() > before, what="subdomain reply")
    return [m for m in client.messages if m.get("type") in ("subdomain_registered", "subdomain_error")][before]


def via_host(srv, host, path="/x?y=1"):
    return requests.get(f"http://127.0.0.1:{srv.env['SUBDOMAIN_PORT']}{path}", headers={"Host": host}, timeout=10)


def assert_error(r, status, error, message):
    assert r.status_code == status, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert r.json() == {"error": error, "message": message}


def test_host_header_picks_the_route(srv, clients):
    """Hosts outside the base, the bare base and unknown names are refused
    with their own answers; a known name in any case and with a port
    reaches its tunnel with the path and raw query as sent."""
    client = online(srv, clients, "SUB12345", "sub-key", on_request=echo_handler)
    assert claim(client, "app") == {
        "type": "subdomain_registered", "subdomain": "app", "local_port": 3000,
        "subdomain_url": "https://app.Tunnel.Test",
    }
    srv.wait_for_line(STAMP + r"Tunnel SUB12345 subdomain registered: https://app\.Tunnel\.Test -> localhost:3000$")

    cases = [
        ("tunnel.test", 404, "Invalid host", "domain tunnel.test does not match *.Tunnel.Test"),
        ("App.Other.Example:80", 404, "Invalid host", "domain app.other.example does not match *.Tunnel.Test"),
        ("apptunnel.test", 404, "Invalid host", "domain apptunnel.test does not match *.Tunnel.Test"),
        (".TUNNEL.test", 404, "Missing subdomain", "missing subdomain prefix"),
        ("nope.tunnel.test", 404, "Subdomain not found", "subdomain 'nope' not registered or offline"),
        ("x.app.tunnel.test", 404, "Subdomain not found", "subdomain 'x.app' not registered or offline"),
    ]
    for host, status, error, message in cases:
        assert_error(via_host(srv, host), status, error, message)
    assert client.requests == []

    r = via_host(srv, "APP.Tunnel.TEST:8443")
    assert r.status_code == 200
    echoed = r.json()
    assert (echoed["url"], echoed["routing_mode"]) == ("/x?y=1", "subdomain")


def test_refused_names_change_nothing(srv, clients):
    """Empty, malformed, reserved and taken names are answered with
    subdomain_error and leave every route as it was; a name is trimmed and
    lowered before anything else."""
    holder = online(srv, clients, "HOLD1234", "hold-key", on_request=echo_handler)
    assert claim(holder, "  Shop\t")["subdomain"] == "shop"
    other = online(srv, clients, "OTHR1234", "other-key", on_request=echo_handler)
    cases = [
        ("", "subdomain cannot be empty"),
        ("   ", "subdomain cannot be empty"),
        (None, "subdomain cannot be empty"),
        ("ab", "subdomain must be at least 3 characters"),
        ("my_app", "subdomain can only contain lowercase letters, digits, and hyphens"),
        ("-app", "subdomain can only contain lowercase letters, digits, and hyphens"),
        ("a" * 64, "subdomain cannot exceed 63 characters"),
        ("WWW", "subdomain 'www' is reserved"),
        ("shop", "subdomain 'shop' is taken by another tunnel"),
        (" SHOP ", "subdomain 'shop' is taken by another tunnel"),
    ]
    for name, message in cases:
        assert claim(other, name) == {"type": "subdomain_error", "message": message}
    assert other.of_type("subdomain_registered") == []
    via_host(srv, "shop.tunnel.test", "/still")
    assert holder.wait_request()["url"] == "/still"
    assert other.requests == []
    assert query_db(srv.env["DB_PATH"], "SELECT tunnel_code, subdomain FROM tunnel_subdomain") == [("HOLD1234", "shop")]


def test_a_tunnel_holds_one_name_and_releases_it_on_disconnect(srv, clients):
    client = online(srv, clients, "ONE12345", "one-key", on_request=echo_handler)
    claim(client, "first")
    claim(client, "second", local_port=4000)
    assert_error(via_host(srv, "first.tunnel.test"), 404, "Subdomain not found",
                 "subdomain 'first' not registered or offline")
    assert via_host(srv, "second.tunnel.test", "/s").json()["url"] == "/s"
    assert query_db(srv.env["DB_PATH"], "SELECT subdomain, local_port FROM tunnel_subdomain WHERE tunnel_code = 'ONE12345'") == [("second", 4000)]

    client.drop()
    srv.wait_for_line(STAMP + r"Subdomain 'second' released \(tunnel ONE12345 disconnected\)$")
    assert_error(via_host(srv, "second.tunnel.test"), 404, "Subdomain not found",
                 "subdomain 'second' not registered or offline")
    # The name is free for another tunnel now.
    newcomer = online(srv, clients, "TWO12345", "two-key")
    assert claim(newcomer, "second")["type"] == "subdomain_registered"


def test_names_come_back_after_a_restart_and_an_offline_owner_loses_them(start_server, clients):
    """A stored name routes again after a restart: offline until its owner
    returns; another tunnel may take it over while the owner is away, and
    the store then follows the new owner."""
    srv = start_server(SUBDOMAIN_BASE=BASE)
    db = srv.env["DB_PATH"]
    owner = online(srv, clients, "OWN12345", "owner-key")
    claim(owner, "keep")
    claim(online(srv, clients, "MOV12345", "mover-key"), "moved")
    owner.close()
    assert srv.stop() == 0

    srv = start_server(SUBDOMAIN_BASE=BASE)
    srv.wait_for_line(STAMP + r"Subdomain restored: keep\.Tunnel\.Test -> tunnel OWN12345$")
    srv.wait_for_line(STAMP + r"Restored 2 subdomain mappings$")
    assert_error(via_host(srv, "keep.tunnel.test"), 502, "Tunnel offline", "subdomain 'keep' tunnel is offline")

    owner = online(srv, clients, "OWN12345", "owner-key", on_request=echo_handler)
    assert via_host(srv, "keep.tunnel.test", "/back?z=2").json()["url"] == "/back?z=2"

    # "moved" belongs to an offline tunnel: taken over.
    taker = online(srv, clients, "TAK12345", "taker-key", on_request=echo_handler)
    assert claim(taker, "moved")["type"] == "subdomain_registered"
    assert via_host(srv, "moved.tunnel.test", "/t").json()["url"] == "/t"
    assert taker.wait_request()["url"] == "/t"
    assert query_db(db, "SELECT tunnel_code FROM tunnel_subdomain WHERE subdomain = 'moved'") == [("TAK12345",)]

    # The owner registers again and leaves: its name is released.
    claim(owner, "keep")
    owner.drop()
    srv.wait_for_line(STAMP + r"Subdomain 'keep' released \(tunnel OWN12345 disconnected\)$")
    assert_error(via_host(srv, "keep.tunnel.test"), 404, "Subdomain not found",
                 "subdomain 'keep' not registered or offline")


def test_status_api_shows_the_port_and_host_addresses(srv, clients):
    admin = login(srv)
    assert admin.post(srv.base + "/api/config", json={"domain": "tunnels.example.com:8443"}, timeout=10).status_code == 200
    client = online(srv, clients, "URL12345", "url-key")
    plain = online(srv, clients, "PLN12345", "plain-key")
    client.send({"type": "http_port_register", "local_port": 8080})
    port = client.wait_type("http_port_registered")["public_port"]
    assert client.wait_type("http_port_registered")["http_url"] == f"http://tunnels.example.com:{port}"
    claim(client, "site")
    status = admin.get(srv.base + "/api/tunnel-status", timeout=10).json()["tunnels"]
    entry = status["URL12345"]
    assert entry["relay_url"] == "http://tunnels.example.com:8443/URL12345"
    assert entry["http_url"] == f"http://tunnels.example.com:{port}"
    assert entry["subdomain_url"] == "https://site.Tunnel.Test"
    assert entry["subdomain_tcp"] is True
    assert not {"http_url", "subdomain_url", "subdomain_tcp"} & set(status["PLN12345"])
    del plain
