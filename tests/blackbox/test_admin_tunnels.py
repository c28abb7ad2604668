"""The tunnel management API: list, create, delete, key, log, status, reset."""
import re

import pytest
import requests

from admin_client import EventStream, cookie_of, login, update_db
from conftest import add_tunnel, query_db
from tunnel_client import echo_handler

RECORD_KEYS = {
    "id", "name", "code", "local_port", "local_host", "auth_token", "status", "public_url", "p2p_info",
    "description", "total_bytes_in", "total_bytes_out", "total_connections", "created_at", "updated_at",
}


@pytest.fixture
def srv(start_server):
    return start_server()


@pytest.fixture
def admin(srv):
    return login(srv)


@pytest.fixture
def call(srv, admin):
    def do(method, path, logged_in=True, **kwargs):
        s = admin if logged_in else requests
        return s.request(method, srv.base + path, timeout=30, **kwargs)

    return do


def create(call, **body):
    r = call("POST", "/api/tunnels", json=body)
    assert r.status_code == 200, r.text
    return r.json()["tunnel"]


@pytest.mark.parametrize(
    "logged_in, method, path, kwargs, status, error",
    [
        (False, "GET", "/api/tunnels", {}, 401, "not logged in"),
        (False, "POST", "/api/tunnels", {"json": {"name": "x"}}, 401, "not logged in"),
        (False, "DELETE", "/api/tunnels?id=x", {}, 401, "not logged in"),
        (False, "GET", "/api/tunnel-token?id=x", {}, 401, "not logged in"),
        (False, "GET", "/api/tunnel-logs?id=x", {}, 401, "not logged in"),
        (False, "GET", "/api/tunnel-status", {}, 401, "not logged in"),
        # The reset tests the session before the method.
        (False, "GET", "/api/tunnel-reset-traffic", {}, 401, "unauthorized"),
        (False, "POST", "/api/tunnel-reset-traffic", {"json": {"code": "X"}}, 401, "unauthorized"),
        (True, "PUT", "/api/tunnels", {}, 405, "method not allowed"),
        (False, "PATCH", "/api/tunnels", {}, 405, "method not allowed"),
        (True, "POST", "/api/tunnel-token?id=x", {}, 405, "method not allowed"),
        (False, "POST", "/api/tunnel-token?id=x", {}, 405, "method not allowed"),
        (True, "DELETE", "/api/tunnel-logs?id=x", {}, 405, "method not allowed"),
        (True, "POST", "/api/tunnel-status", {}, 405, "method not allowed"),
        (True, "GET", "/api/tunnel-reset-traffic", {}, 405, "method not allowed"),
        (True, "POST", "/api/tunnels", {"data": "{"}, 400, "invalid JSON"),
        (True, "POST", "/api/tunnels", {"data": '{"name": 5}'}, 400, "invalid JSON"),
        (True, "POST", "/api/tunnels", {"json": {}}, 400, "missing name field"),
        (True, "POST", "/api/tunnels", {"json": {"name": " \t\n"}}, 400, "missing name field"),
        (True, "POST", "/api/tunnels", {"json": {"name": "x", "auth_token": " abc "}}, 400,
         "custom token must be at least 4 characters"),
        (True, "DELETE", "/api/tunnels", {}, 400, "missing tunnel id"),
        (True, "DELETE", "/api/tunnels?id=", {}, 400, "missing tunnel id"),
        (True, "DELETE", "/api/tunnels?id=no-such-id", {}, 404, "tunnel not found"),
        (True, "GET", "/api/tunnel-token", {}, 400, "missing tunnel id"),
        (True, "GET", "/api/tunnel-token?id=no-such-id", {}, 404, "tunnel not found"),
        (True, "GET", "/api/tunnel-logs", {}, 400, "missing tunnel id"),
        (True, "POST", "/api/tunnel-reset-traffic", {"data": "nope"}, 400, "code is required"),
        (True, "POST", "/api/tunnel-reset-traffic", {"json": {"code": ""}}, 400, "code is required"),
        (True, "POST", "/api/tunnel-reset-traffic", {"json": {"code": 7}}, 400, "code is required"),
    ],
)
def test_failures(srv, call, logged_in, method, path, kwargs, status, error):
    add_tunnel(srv.env["DB_PATH"], "AAAA1111", "untouched-token")
    r = call(method, path, logged_in=logged_in, **kwargs)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert query_db(srv.env["DB_PATH"], "SELECT code FROM tunnel") == [("AAAA1111",)]


def test_create_list_key_delete(srv, call):
    assert call("GET", "/api/tunnels").json() == {"tunnels": []}

    r = call("POST", "/api/tunnels", json={"name": "  my service ", "description": " web <b> "})
    assert r.status_code == 200
    reply = r.json()
    assert reply["success"] is True
    t = reply["tunnel"]
    assert set(t) == RECORD_KEYS
    assert t["name"] == "my service" and t["description"] == "web <b>"
    assert re.fullmatch(r"[A-Za-z0-9_-]{32}", t["auth_token"])
    assert re.fullmatch(r"[A-Z0-9]{8}", t["code"])
    assert t["status"] == "offline"
    assert "\\u003cb\\u003e" in r.text  # HTML-safe escapes

    logs = call("GET", f"/api/tunnel-logs?id={t['id']}").json()["logs"]
    assert len(logs) == 1
    entry = logs[0]
    assert (entry["action"], entry["message"]) == ("create", f"tunnel created: {t['code']}")
    assert re.fullmatch(r"127\.0\.0\.1:\d+", entry["ip"])
    assert (entry["bytes_in"], entry["bytes_out"]) == (0, 0)

    listed = call("GET", "/api/tunnels").json()["tunnels"]
    assert len(listed) == 1
    assert set(listed[0]) == RECORD_KEYS - {"auth_token"} | {"token_prefix"}
    assert listed[0]["token_prefix"] == t["auth_token"][:8]

    key = call("GET", f"/api/tunnel-token?id={t['id']}")
    assert key.json() == {"auth_token": t["auth_token"], "name": "my service", "code": t["code"]}

    r = call("DELETE", f"/api/tunnels?id={t['id']}")
    assert (r.status_code, r.json()) == (200, {"success": True, "message": "tunnel deleted"})
    assert call("GET", "/api/tunnels").json() == {"tunnels": []}
    assert call("DELETE", f"/api/tunnels?id={t['id']}").status_code == 404
    # No log entry for a delete.
    actions = query_db(srv.env["DB_PATH"], "SELECT action FROM tunnel_log WHERE tunnel_id = ?", (t["id"],))
    assert actions == [("create",)]


@pytest.mark.parametrize(
    "given, stored, prefix",
    [
        ("  abcdefgh  ", "abcdefgh", "abcdefgh"),
        ("abcdefg", "abcdefg", None),
        ("abcd", "abcd", None),
        (" \t ", None, "generated"),
    ],
)
def test_custom_keys_and_their_prefix(call, given, stored, prefix):
    t = create(call, name="custom", auth_token=given)
    if stored is None:
        assert len(t["auth_token"]) == 32
    else:
        assert t["auth_token"] == stored
    listed = call("GET", "/api/tunnels").json()["tunnels"][0]
    if prefix is None:
        assert "token_prefix" not in listed
    else:
        assert listed["token_prefix"] == t["auth_token"][:8]


def test_listing_is_newest_first(srv, call):
    db = srv.env["DB_PATH"]
    add_tunnel(db, "OLD11111", "old-token", name="old")
    update_db(db, "UPDATE tunnel SET created_at = '2020-01-01T00:00:00Z' WHERE code = 'OLD11111'")
    new = create(call, name="new")
    names = [t["name"] for t in call("GET", "/api/tunnels").json()["tunnels"]]
    assert names == ["new", "old"], new


@pytest.mark.parametrize("limit, count", [("0", 7), ("-3", 7), ("word", 7), ("", 7), ("5", 5), ("100", 7)])
def test_log_limit(srv, call, limit, count):
    db = srv.env["DB_PATH"]
    tid = add_tunnel(db, "LOGS1234", "logs-token")
    for i in range(7):
        update_db(
            db,
            "INSERT INTO tunnel_log (id, tunnel_id, action, message, ip, bytes_in, bytes_out, created_at)"
            " VALUES (?, ?, 'connect', ?, NULL, 0, 0, ?)",
            (f"log-{i}", tid, f"entry {i}", f"2025-01-01T00:00:0{i}Z"),
        )
    logs = call("GET", f"/api/tunnel-logs?id={tid}&limit={limit}").json()["logs"]
    assert [e["message"] for e in logs] == [f"entry {i}" for i in range(6, 6 - count, -1)]
    assert logs[0]["ip"] is None
    assert call("GET", "/api/tunnel-logs?id=nobody").json() == {"logs": []}


def test_status_of_online_tunnels(srv, call, clients):
    db = srv.env["DB_PATH"]
    add_tunnel(db, "STAT1234", "status-token")
    add_tunnel(db, "IDLE1234", "idle-token")
    assert call("GET", "/api/tunnel-status").json() == {"tunnels": {}}

    assert call("POST", "/api/config", json={"domain": "tunnels.example.com:8443"}).status_code == 200
    c = clients(srv, "status-token").connect()
    c.wait_type("connected")
    status = call("GET", "/api/tunnel-status").json()["tunnels"]
    assert list(status) == ["STAT1234"]
    entry = status["STAT1234"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry.pop("connected_at"))
    assert entry == {
        "online": True,
        "bytes_in": 0,
        "bytes_out": 0,
        "request_count": 0,
        "tcp_connections": 0,
        "relay_url": "http://tunnels.example.com:8443/STAT1234",
    }


def test_reset_traffic(srv, call, clients):
    db = srv.env["DB_PATH"]
    add_tunnel(db, "RSET1234", "reset-token")
    add_tunnel(db, "OFFL1234", "offline-token")
    update_db(db, "UPDATE tunnel SET total_bytes_in = 50, total_bytes_out = 60, total_connections = 7")
    c = clients(srv, "reset-token", on_request=echo_handler).connect()
    c.wait_type("connected")
    assert requests.post(srv.base + "/RSET1234/echo", data=b"payload", timeout=10).status_code == 200
    live = call("GET", "/api/tunnel-status").json()["tunnels"]["RSET1234"]
    assert live["request_count"] == 1 and live["bytes_in"] > 0 and live["bytes_out"] > 0

    for code in ("RSET1234", "OFFL1234", "NOSUCHCODE"):
        r = call("POST", "/api/tunnel-reset-traffic", json={"code": code})
        assert (r.status_code, r.json()) == (200, {"message": "traffic counters reset"})
    live = call("GET", "/api/tunnel-status").json()["tunnels"]["RSET1234"]
    assert (live["bytes_in"], live["bytes_out"], live["request_count"]) == (0, 0, 0)
    assert query_db(db, "SELECT total_bytes_in, total_bytes_out, total_connections FROM tunnel") == [
        (0, 0, 0),
        (0, 0, 0),
    ]


def test_reset_uses_the_code_as_sent(srv, call):
    db = srv.env["DB_PATH"]
    add_tunnel(db, "CASE1234", "case-token")
    update_db(db, "UPDATE tunnel SET total_bytes_in = 50")
    assert call("POST", "/api/tunnel-reset-traffic", json={"code": "case1234"}).status_code == 200
    assert query_db(db, "SELECT total_bytes_in FROM tunnel") == [(50,)]


def test_delete_of_an_online_tunnel(srv, admin, call, clients):
    db = srv.env["DB_PATH"]
    tid = add_tunnel(db, "GONE1234", "gone-token", name="doomed")
    add_tunnel(db, "NEXT1234", "next-token", name="sentinel")
    events = EventStream(srv.port, cookie_of(admin))
    try:
        events.read_until(lambda b: b.startswith(b"event: connected"))
        doomed = clients(srv, "gone-token").connect()
        doomed.wait_type("connected")
        events.wait_event("tunnel_online", lambda d: d["code"] == "GONE1234")

        r = call("DELETE", f"/api/tunnels?id={tid}")
        assert (r.status_code, r.json()) == (200, {"success": True, "message": "tunnel deleted"})
        # Gone from the status as soon as the delete has answered.
        assert call("GET", "/api/tunnel-status").json() == {"tunnels": {}}
        assert doomed.closed.wait(10)
        assert (doomed.close_code, doomed.close_reason) == (4001, "Tunnel deleted")

        # A later tunnel's events go through; the deleted one never went offline.
        sentinel = clients(srv, "next-token").connect()
        sentinel.wait_type("connected")
        events.wait_event("tunnel_online", lambda d: d["code"] == "NEXT1234")
        sentinel.close()
        events.wait_event("tunnel_offline", lambda d: d["code"] == "NEXT1234")
        assert [n for n, d in events.events() if d.get("code") == "GONE1234"] == ["tunnel_online"]
    finally:
        events.close()
    actions = query_db(db, "SELECT action FROM tunnel_log WHERE tunnel_id = ? ORDER BY created_at", (tid,))
    assert ("disconnect",) not in actions
    assert query_db(db, "SELECT count(*) FROM tunnel WHERE id = ?", (tid,)) == [(0,)]
    # The key no longer admits the client.
    again = clients(srv, "gone-token")
    with pytest.raises(Exception, match="403"):
        again.connect()
