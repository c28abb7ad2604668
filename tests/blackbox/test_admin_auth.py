"""Admin password, login sessions, the session cookie and the token header."""
import concurrent.futures
import http.client
import json
import re
import shutil
import stat
import time
from pathlib import Path

import pytest
import requests

from admin_client import PASSWORD, login

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
SET_COOKIE = re.compile(r"^tunnel_admin=([0-9a-f]{64}); Path=/; Max-Age=604800; HttpOnly; SameSite=Lax$")
CLEAR_COOKIE = "tunnel_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"


def pwd_file(srv):
    return Path(srv.env["DB_PATH"]).parent / "pwd.txt"


def check(srv, **kwargs):
    r = requests.get(srv.base + "/api/auth/check", timeout=10, **kwargs)
    assert r.status_code == 200
    return r.json()


def logged_in(srv, token):
    return check(srv, cookies={"tunnel_admin": token})["logged_in"]


@pytest.fixture
def srv(start_server):
    return start_server()


def test_setup_login_logout(srv):
    assert check(srv) == {"setup_done": False, "logged_in": False}

    r = requests.post(srv.base + "/api/auth/setup", json={"password": PASSWORD}, timeout=30)
    assert (r.status_code, r.json()) == (200, {"success": True})
    assert r.headers["Content-Type"] == "application/json"
    first = SET_COOKIE.match(r.headers["Set-Cookie"])
    assert first, r.headers["Set-Cookie"]
    srv.wait_for_line(STAMP + r"Admin password set$")

    path = pwd_file(srv)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    content = path.read_text()
    assert content.startswith("$argon2id$") and not content.endswith("\n")
    assert PASSWORD not in content

    # Setup logs the administrator in at once.
    assert check(srv, cookies={"tunnel_admin": first.group(1)}) == {"setup_done": True, "logged_in": True}

    r = requests.post(srv.base + "/api/auth/login", json={"password": PASSWORD}, timeout=30)
    assert (r.status_code, r.json()) == (200, {"success": True})
    second = SET_COOKIE.match(r.headers["Set-Cookie"])
    assert second and second.group(1) != first.group(1)
    srv.wait_for_line(STAMP + r"Admin login successful$")

    r = requests.post(srv.base + "/api/auth/logout", cookies={"tunnel_admin": first.group(1)}, timeout=10)
    assert (r.status_code, r.json()) == (200, {"success": True})
    assert r.headers["Set-Cookie"] == CLEAR_COOKIE
    assert not logged_in(srv, first.group(1))
    # Other sessions of the same administrator are untouched.
    assert logged_in(srv, second.group(1))


@pytest.mark.parametrize(
    "set_up, route, method, body, status, error",
    [
        (False, "setup", "GET", None, 405, "method not allowed"),
        (False, "login", "PUT", None, 405, "method not allowed"),
        (False, "logout", "GET", None, 405, "method not allowed"),
        (False, "setup", "POST", "", 400, "invalid request"),
        (False, "setup", "POST", "{", 400, "invalid request"),
        (False, "setup", "POST", '{"password": 12345}', 400, "invalid request"),
        (False, "setup", "POST", '{"password": "abc"}', 400, "password must be at least 4 characters"),
        (False, "setup", "POST", '{"password": "é"}', 400, "password must be at least 4 characters"),
        (False, "login", "POST", '{"password": "whatever"}', 400, "please set password first"),
        # Refused before the body is read.
        (True, "setup", "POST", "not json", 400, "password already set"),
        (True, "setup", "POST", '{"password": "another-pass"}', 400, "password already set"),
        (True, "login", "POST", "not json", 400, "invalid request"),
        (True, "login", "POST", '{"password": "wrong-pass"}', 401, "wrong password"),
        (True, "login", "POST", '{"password": " admin-pass"}', 401, "wrong password"),
        (True, "login", "POST", '{"password": ""}', 401, "wrong password"),
        (True, "login", "POST", "{}", 401, "wrong password"),
    ],
)
def test_failures(srv, set_up, route, method, body, status, error):
    if set_up:
        login(srv)
    before = pwd_file(srv).read_bytes() if set_up else None
    data = body.encode() if body is not None else None
    r = requests.request(method, f"{srv.base}/api/auth/{route}", data=data, timeout=30)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert "Set-Cookie" not in r.headers
    if set_up:
        assert pwd_file(srv).read_bytes() == before
    else:
        assert not pwd_file(srv).exists()


@pytest.mark.parametrize("password", ["abcd", "€€", " padded "])
def test_shortest_and_multibyte_passwords_are_accepted_untrimmed(srv, password):
    r = requests.post(srv.base + "/api/auth/setup", json={"password": password}, timeout=30)
    assert r.status_code == 200, r.text
    ok = requests.post(srv.base + "/api/auth/login", json={"password": password}, timeout=30)
    assert ok.status_code == 200
    if password != password.strip():
        bad = requests.post(srv.base + "/api/auth/login", json={"password": password.strip()}, timeout=30)
        assert bad.status_code == 401


def test_racing_setups_have_one_winner(srv):
    passwords = [f"racer-{i}" for i in range(6)]

    def setup(pw):
        return pw, requests.post(srv.base + "/api/auth/setup", json={"password": pw}, timeout=60)

    with concurrent.futures.ThreadPoolExecutor(len(passwords)) as pool:
        results = list(pool.map(setup, passwords))
    winners = [pw for pw, r in results if r.status_code == 200]
    assert len(winners) == 1, [(pw, r.status_code, r.text) for pw, r in results]
    for pw, r in results:
        if pw not in winners:
            assert (r.status_code, r.json()) == (400, {"error": "password already set"})
            assert "Set-Cookie" not in r.headers
    # The winner first: its login clears the failures of the losers that
    # follow, which would otherwise count towards a lock-out.
    for pw in sorted(passwords, key=lambda p: p != winners[0]):
        r = requests.post(srv.base + "/api/auth/login", json={"password": pw}, timeout=30)
        assert r.status_code == (200 if pw == winners[0] else 401), pw


@pytest.mark.parametrize(
    "content, good, bad",
    [
        ("plain-secret\n", ["plain-secret"], ["plain-secret\n", "plain-secre", "", "PLAIN-SECRET"]),
        ("  two words\r\n", ["two words"], ["  two words", "twowords"]),
        # Looks like a hash but is not one: honoured as a plain password.
        ("$argon2id$v=19$nonsense", ["$argon2id$v=19$nonsense"], ["nonsense"]),
        # Nothing but white space: no password opens it, the empty one included.
        (" \n\t", [], ["", " ", "admin"]),
    ],
)
def test_hand_written_password_file(start_server, server_env, content, good, bad):
    path = Path(server_env["DB_PATH"]).parent / "pwd.txt"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content)
    srv = start_server()
    assert check(srv)["setup_done"] is True
    for pw in good:
        r = requests.post(srv.base + "/api/auth/login", json={"password": pw}, timeout=30)
        assert r.status_code == 200, pw
    for pw in bad:
        r = requests.post(srv.base + "/api/auth/login", json={"password": pw}, timeout=30)
        assert (r.status_code, r.json()) == (401, {"error": "wrong password"}), pw


def test_token_header_and_cookie_precedence(srv):
    token = login(srv).cookies.get("tunnel_admin")

    def tunnels(cookies=None, headers=None):
        return requests.get(srv.base + "/api/tunnels", cookies=cookies, headers=headers, timeout=10).status_code

    assert tunnels(headers={"X-Admin-Token": token}) == 200
    assert tunnels(cookies={"tunnel_admin": token}, headers={"X-Admin-Token": "bogus"}) == 200
    # A cookie with a token decides alone; an empty one falls back to the header.
    assert tunnels(cookies={"tunnel_admin": "bogus"}, headers={"X-Admin-Token": token}) == 401
    assert tunnels(headers={"Cookie": "tunnel_admin=", "X-Admin-Token": token}) == 200
    assert tunnels() == 401

    # Logout reads the cookie only: a token used through the header stays valid.
    r = requests.post(srv.base + "/api/auth/logout", headers={"X-Admin-Token": token}, timeout=10)
    assert (r.status_code, r.json()) == (200, {"success": True})
    assert r.headers["Set-Cookie"] == CLEAR_COOKIE
    assert tunnels(headers={"X-Admin-Token": token}) == 200


def test_logout_without_any_session(srv):
    r = requests.post(srv.base + "/api/auth/logout", timeout=10)
    assert (r.status_code, r.json()) == (200, {"success": True})
    assert r.headers["Set-Cookie"] == CLEAR_COOKIE


def test_restart_ends_sessions_but_not_setup(start_server):
    srv = start_server()
    token = login(srv).cookies.get("tunnel_admin")
    assert logged_in(srv, token)
    assert srv.stop() == 0
    srv = start_server()
    assert check(srv, cookies={"tunnel_admin": token}) == {"setup_done": True, "logged_in": False}


def test_password_file_that_cannot_be_created(srv):
    # The data directory disappears under the running server.
    shutil.rmtree(Path(srv.env["DB_PATH"]).parent)
    r = requests.post(srv.base + "/api/auth/setup", json={"password": PASSWORD}, timeout=30)
    assert r.status_code == 500
    assert r.json() == {"error": f"open {pwd_file(srv)}: no such file or directory"}
    assert "Set-Cookie" not in r.headers
    assert check(srv)["setup_done"] is False


def attempt(srv, password, source):
    """One login from the loopback address `source`; (status, Retry-After, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30, source_address=(source, 0))
    try:
        conn.request("POST", "/api/auth/login", body=json.dumps({"password": password}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, r.getheader("Retry-After"), json.loads(r.read())
    finally:
        conn.close()


def test_repeated_wrong_passwords_lock_out_that_address_only(srv):
    login(srv)
    guesser, admin = "127.0.0.1", "127.0.0.2"

    def lock_line(seconds):
        return STAMP + rf"Admin login: repeated wrong passwords from 127\.0\.0\.1, refusing it for {seconds}s$"

    for i in range(5):
        assert attempt(srv, f"guess-{i}", guesser)[0] == 401
    srv.wait_for_line(lock_line(1))
    # Each failure after a lock is over locks again, twice as long. The locks
    # are waited out by their own Retry-After.
    for n, seconds in enumerate((1, 2)):
        time.sleep(seconds + 0.05)
        assert attempt(srv, f"late-guess-{n}", guesser)[0] == 401
        srv.wait_for_line(lock_line(seconds * 2))

    # Locked for 4 s now: even the right password is refused, unchecked.
    status, retry_after, body = attempt(srv, PASSWORD, guesser)
    assert status == 429
    assert retry_after in ("3", "4"), retry_after
    assert body == {"error": "too many attempts",
                    "message": f"Too many failed logins from this address; try again in {retry_after} s."}
    # The administrator elsewhere is not held up, nor is their failure
    # count touched by the guesser's.
    assert attempt(srv, "typo", admin)[0] == 401
    assert attempt(srv, PASSWORD, admin)[0] == 200

    time.sleep(int(retry_after) + 0.05)
    assert attempt(srv, PASSWORD, guesser)[0] == 200
    # A correct password starts the count afresh.
    for i in range(4):
        assert attempt(srv, f"again-{i}", guesser)[0] == 401
    assert attempt(srv, PASSWORD, guesser)[0] == 200

    out = srv.output()
    assert len(re.findall(r"Admin login: repeated wrong passwords", out)) == 3
    assert "guess-" not in out and PASSWORD not in out
