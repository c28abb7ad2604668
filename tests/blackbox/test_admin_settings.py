"""Server domain, certificate settings, and the certificate renewal run
against fake sudo, certbot, acme.sh, systemctl and openssl programs placed
first on the server's PATH."""
import datetime
import os
import re
import stat

import pytest
import requests

from admin_client import login, update_db
from conftest import query_db

SSL_ROUTES = ["/api/ssl", "/api/ssl/config", "/api/ssl-config"]
RENEW_ROUTES = ["/api/ssl/renew", "/api/ssl-renew"]
SECRET = "TopSecret-Value-42"
KEY = "LTAI5tAbCdEfGh"
EMPTY_VIEW = {"has_config": False, "domain": "", "cert_exists": False}

LOGGER = """#!/bin/sh
{ printf '%s' "$(basename "$0")"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$FAKE_DIR/calls.log"
"""
SUDO = LOGGER + """prog="$1"; shift
[ "$prog" = /root/.acme.sh/acme.sh ] && prog=acme.sh
exec "$prog" "$@"
"""
TOOL = LOGGER + """name=$(basename "$0")
[ -f "$FAKE_DIR/$name.out" ] && cat "$FAKE_DIR/$name.out"
[ -f "$FAKE_DIR/$name.err" ] && cat "$FAKE_DIR/$name.err" >&2
exit "$(cat "$FAKE_DIR/$name.exit" 2>/dev/null || echo 0)"
"""


@pytest.fixture
def fake_dir(tmp_path):
    d = tmp_path / "fake-tools"
    d.mkdir()
    for name, text in [("sudo", SUDO), ("certbot", TOOL), ("acme.sh", TOOL), ("systemctl", TOOL), ("openssl", TOOL)]:
        p = d / name
        p.write_text(text)
        p.chmod(p.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return d


@pytest.fixture
def srv(start_server, fake_dir):
    return start_server(PATH=f"{fake_dir}:{os.environ['PATH']}", FAKE_DIR=fake_dir)


@pytest.fixture
def admin(srv):
    return login(srv)


def post(admin, srv, path, **kwargs):
    return admin.post(srv.base + path, timeout=60, **kwargs)


def calls(fake_dir):
    log = fake_dir / "calls.log"
    return log.read_text().splitlines() if log.exists() else []


def tool(fake_dir, name, out=None, exit=0, err=None):
    if out is not None:
        (fake_dir / f"{name}.out").write_text(out)
    if err is not None:
        (fake_dir / f"{name}.err").write_text(err)
    (fake_dir / f"{name}.exit").write_text(str(exit))


# ---- server domain ----


def test_domain_setting(srv, admin):
    r = requests.get(srv.base + "/api/config", timeout=10)
    assert r.status_code == 200
    record = r.json()
    assert (record["id"], record["domain"]) == ("default", "localhost:6639")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", record["updated_at"])

    r = post(admin, srv, "/api/config", json={"domain": "  tunnels.example.com:8080\n"})
    assert (r.status_code, r.json()) == (200, {"success": True, "domain": "tunnels.example.com:8080"})
    assert requests.get(srv.base + "/api/config", timeout=10).json()["domain"] == "tunnels.example.com:8080"


@pytest.mark.parametrize(
    "logged_in, method, body, status, error",
    [
        (False, "POST", {"json": {"domain": "example.com"}}, 401, "not logged in"),
        (False, "PUT", {}, 405, "method not allowed"),
        (True, "DELETE", {}, 405, "method not allowed"),
        (True, "POST", {"data": "{"}, 400, "invalid JSON"),
        (True, "POST", {"data": '{"domain": 1}'}, 400, "invalid JSON"),
        (True, "POST", {"json": {}}, 400, "missing domain field"),
        (True, "POST", {"json": {"domain": " \t "}}, 400, "missing domain field"),
        (True, "POST", {"json": {"domain": "localhost"}}, 400, "invalid domain: domain must contain at least one dot"),
        (True, "POST", {"json": {"domain": "*.example.com"}}, 400, "invalid domain: domain contains invalid characters"),
        (True, "POST", {"json": {"domain": "example.com:0"}}, 400, "invalid domain: port must be 1-65535"),
    ],
)
def test_domain_failures(srv, admin, logged_in, method, body, status, error):
    s = admin if logged_in else requests
    r = s.request(method, srv.base + "/api/config", timeout=10, **body)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert requests.get(srv.base + "/api/config", timeout=10).json()["domain"] == "localhost:6639"


# ---- certificate settings ----


@pytest.mark.parametrize("route", SSL_ROUTES)
def test_certificate_settings_without_a_record(srv, admin, route):
    r = admin.get(srv.base + route, timeout=10)
    assert (r.status_code, r.json()) == (200, EMPTY_VIEW)
    for method in ("GET", "POST", "PUT"):
        r = requests.request(method, srv.base + route, json={}, timeout=10)
        assert (r.status_code, r.json()) == (401, {"error": "not logged in"}), method
    r = admin.put(srv.base + route, timeout=10)
    assert (r.status_code, r.json()) == (405, {"error": "method not allowed"})


@pytest.mark.parametrize(
    "body, error",
    [
        ("{", "invalid JSON"),
        ('{"domain": "example.com", "ali_key": 5, "ali_secret": "s"}', "invalid JSON"),
        ({"domain": "  ", "ali_key": KEY, "ali_secret": SECRET}, "missing domain"),
        ({"domain": "*.example.com", "ali_key": KEY, "ali_secret": SECRET},
         "invalid domain: domain contains invalid characters"),
        ({"domain": "example.com", "ali_key": " ", "ali_secret": SECRET}, "missing Aliyun AccessKey"),
        ({"domain": "example.com", "ali_key": KEY}, "missing Aliyun AccessKey"),
    ],
)
def test_certificate_settings_failures(srv, admin, body, error):
    kwargs = {"data": body} if isinstance(body, str) else {"json": body}
    r = post(admin, srv, "/api/ssl", **kwargs)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert admin.get(srv.base + "/api/ssl", timeout=10).json() == EMPTY_VIEW


def test_certificate_settings_saved_with_the_secret_kept_hidden(srv, admin):
    r = post(admin, srv, "/api/ssl-config", json={"domain": " example.com ", "ali_key": f" {KEY} ", "ali_secret": SECRET})
    assert (r.status_code, r.json()) == (200, {"success": True, "domain": "example.com", "ali_key_mask": "LTAI********Gh"})
    srv.wait_for_line(r"\[tunnel\] SSL config saved: domain=example\.com, ali_key=LTAI\*{8}Gh$")
    view = {
        "has_config": True,
        "domain": "example.com",
        "ali_key_set": True,
        "ali_key_mask": "LTAI********Gh",
        "cert_path": "/etc/letsencrypt/live/example.com/fullchain.pem",
        "key_path": "/etc/letsencrypt/live/example.com/privkey.pem",
        "not_before": "",
        "not_after": "",
        "last_renew": "",
        "renew_log": "",
        "cert_exists": False,
    }
    for route in SSL_ROUTES:
        r = admin.get(srv.base + route, timeout=10)
        assert r.json() == view, route
        assert SECRET not in r.text and KEY not in r.text
    assert SECRET not in srv.output() and KEY not in srv.output()
    (stored,) = query_db(srv.env["DB_PATH"], "SELECT ali_secret FROM ssl_config")
    assert stored[0].startswith("enc:v1:") and SECRET not in stored[0]


def test_certificate_domain_change_keeps_the_stored_key_pair(srv, admin):
    """Both key fields left empty keep the stored pair (the console never has
    the secret to send back); one of them alone is still refused."""
    r = post(admin, srv, "/api/ssl", json={"domain": "  ", "ali_key": "", "ali_secret": ""})
    assert (r.status_code, r.json()) == (400, {"error": "missing domain"})
    r = post(admin, srv, "/api/ssl", json={"domain": "example.com", "ali_key": "", "ali_secret": ""})
    assert (r.status_code, r.json()) == (400, {"error": "missing Aliyun AccessKey"})
    assert post(admin, srv, "/api/ssl", json={"domain": "example.com", "ali_key": KEY, "ali_secret": SECRET}).status_code == 200
    (sealed_before,) = query_db(srv.env["DB_PATH"], "SELECT ali_secret FROM ssl_config")[0]

    r = post(admin, srv, "/api/ssl", json={"domain": "other.example.org", "ali_key": " ", "ali_secret": ""})
    assert (r.status_code, r.json()) == (200, {"success": True, "domain": "other.example.org",
                                               "ali_key_mask": "LTAI********Gh"})
    v = view(srv, admin)
    assert (v["domain"], v["ali_key_set"], v["ali_key_mask"]) == ("other.example.org", True, "LTAI********Gh")
    ((key, sealed_after),) = query_db(srv.env["DB_PATH"], "SELECT ali_key, ali_secret FROM ssl_config")
    # Sealed again under a fresh nonce, so only the length tells that the
    # same secret went in.
    assert key == KEY and sealed_after.startswith("enc:v1:") and len(sealed_after) == len(sealed_before)

    for body in ({"ali_key": "LTAInewkey99", "ali_secret": ""}, {"ali_key": "", "ali_secret": "new-secret"}):
        r = post(admin, srv, "/api/ssl", json={"domain": "example.com", **body})
        assert (r.status_code, r.json()) == (400, {"error": "missing Aliyun AccessKey"}), body
    assert view(srv, admin)["domain"] == "other.example.org"


# ---- renewal ----


@pytest.fixture
def configured(srv, admin):
    r = post(admin, srv, "/api/ssl", json={"domain": "example.com", "ali_key": KEY, "ali_secret": SECRET})
    assert r.status_code == 200
    return admin


def renew(srv, session, route="/api/ssl/renew"):
    return session.post(srv.base + route, timeout=120)


def view(srv, session):
    return session.get(srv.base + "/api/ssl", timeout=10).json()


CERTBOT_CALL = "sudo [certbot] [renew] [--cert-name] [example.com] [--force-renewal]"
ACME_CALL = "sudo [/root/.acme.sh/acme.sh] [--renew] [-d] [*.example.com] [--dns] [dns_ali] [--force]"
RELOAD_CALL = "sudo [systemctl] [reload] [nginx]"
END_DATE = datetime.datetime(2099, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)


def days_until(when):
    return int((when - datetime.datetime.now(datetime.timezone.utc)).total_seconds() / 3600 / 24)


@pytest.mark.parametrize("route", RENEW_ROUTES)
def test_successful_renewal(srv, configured, fake_dir, route):
    tool(fake_dir, "certbot", out="certbot: renewed\n", err="certbot: a warning\n")
    # openssl pads a one-digit day with a blank; its standard error is not
    # read (were it, its later line would override the end date).
    tool(fake_dir, "openssl", out="notBefore=Nov  5 04:05:06 2098 GMT\nnotAfter=Feb  3 04:05:06 2099 GMT\n",
         err="notAfter=Jan  1 00:00:00 2000 GMT\n")
    before = days_until(END_DATE)
    r = renew(srv, configured, route)
    after = days_until(END_DATE)
    assert r.status_code == 200
    reply = r.json()
    assert reply.pop("days_left") in (before, after)
    assert reply == {"success": True, "message": "SSL renewal successful",
                     "output": "certbot: renewed\ncertbot: a warning\n"}
    assert [c for c in calls(fake_dir) if not c.startswith(("certbot ", "systemctl "))] == [
        CERTBOT_CALL,
        RELOAD_CALL,
        "openssl [x509] [-in] [/etc/letsencrypt/live/example.com/fullchain.pem] [-noout] [-startdate] [-enddate]",
    ]
    v = view(srv, configured)
    assert (v["not_before"], v["not_after"]) == ("Nov  5 04:05:06 2098 GMT", "Feb  3 04:05:06 2099 GMT")
    assert v["cert_exists"] is True
    assert v["renew_log"] == "certbot: renewed\ncertbot: a warning\n"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", v["last_renew"])


@pytest.mark.parametrize(
    "cert_path, openssl_out, openssl_exit, cert_file, dates",
    [
        # An end date that does not parse: stored as printed, no days left.
        ("", "notBefore=Jan  1 00:00:00 2025 GMT\nnotAfter=garbage\n", 0,
         "/etc/letsencrypt/live/example.com/fullchain.pem", ("Jan  1 00:00:00 2025 GMT", "garbage")),
        # A failed date query leaves both dates empty.
        ("/srv/certs/my cert.pem", "notAfter=Feb  3 04:05:06 2099 GMT\n", 1, "/srv/certs/my cert.pem", ("", "")),
        # Nothing printed at all.
        ("/srv/certs/x.pem", "", 0, "/srv/certs/x.pem", ("", "")),
    ],
)
def test_renewal_whose_dates_cannot_be_read(srv, configured, fake_dir, cert_path, openssl_out, openssl_exit,
                                           cert_file, dates):
    update_db(srv.env["DB_PATH"], "UPDATE ssl_config SET cert_path = ?, not_before = 'old', not_after = 'old'",
              (cert_path,))
    tool(fake_dir, "certbot", out="ok\n")
    tool(fake_dir, "openssl", out=openssl_out, exit=openssl_exit)
    r = renew(srv, configured)
    assert (r.status_code, r.json()) == (200, {"success": True, "message": "SSL renewal successful",
                                               "days_left": 0, "output": "ok\n"})
    assert f"openssl [x509] [-in] [{cert_file}] [-noout] [-startdate] [-enddate]" in calls(fake_dir)
    v = view(srv, configured)
    assert (v["not_before"], v["not_after"]) == dates
    assert v["cert_exists"] is bool(dates[0])


def test_certbot_failing_falls_back_to_acme_and_still_fails(srv, configured, fake_dir):
    tool(fake_dir, "certbot", out="certbot: cannot renew\n", exit=1)
    tool(fake_dir, "acme.sh", out="acme.sh: issued *.example.com\n", exit=0)
    r = renew(srv, configured, "/api/ssl-renew")
    assert (r.status_code, r.json()) == (200, {"success": False, "error": "renewal failed",
                                               "output": "acme.sh: issued *.example.com\n"})
    sudo_calls = [c for c in calls(fake_dir) if c.startswith("sudo ")]
    assert sudo_calls == [CERTBOT_CALL, ACME_CALL, RELOAD_CALL]
    assert not any(c.startswith("openssl") for c in calls(fake_dir))
    v = view(srv, configured)
    assert v["renew_log"] == "acme.sh: issued *.example.com\n"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", v["last_renew"])
    assert (v["not_before"], v["not_after"], v["cert_exists"]) == ("", "", False)


def test_long_output_is_stored_as_its_tail(srv, configured, fake_dir):
    output = "".join(f"line {i:04d} of certbot output\n" for i in range(100))  # 2600 bytes
    assert len(output) > 2000
    tool(fake_dir, "certbot", out=output)
    tool(fake_dir, "openssl", out="")
    r = renew(srv, configured)
    assert r.json()["output"] == output
    assert view(srv, configured)["renew_log"] == output[-2000:]


def test_missing_tools_count_as_a_failed_renewal(start_server, tmp_path):
    empty = tmp_path / "no-tools"
    empty.mkdir()
    srv = start_server(PATH=str(empty))
    admin = login(srv)
    assert post(admin, srv, "/api/ssl", json={"domain": "example.com", "ali_key": KEY, "ali_secret": SECRET}).status_code == 200
    r = renew(srv, admin)
    assert (r.status_code, r.json()) == (200, {"success": False, "error": "renewal failed", "output": ""})


@pytest.mark.parametrize(
    "stored_domain, error",
    [
        (None, "please configure domain first"),
        ("", "please configure domain first"),
        ("*.example.com", "invalid domain: domain contains invalid characters"),
        ("example.com;reboot", "invalid domain: domain contains invalid characters"),
    ],
)
def test_renewal_refused_before_any_tool_runs(srv, admin, fake_dir, stored_domain, error):
    if stored_domain is not None:
        assert post(admin, srv, "/api/ssl", json={"domain": "example.com", "ali_key": KEY, "ali_secret": SECRET}).status_code == 200
        update_db(srv.env["DB_PATH"], "UPDATE ssl_config SET domain = ?", (stored_domain,))
    r = renew(srv, admin)
    assert (r.status_code, r.json()) == (400, {"error": error})
    assert calls(fake_dir) == []


def test_renewal_method_and_session(srv, configured, fake_dir):
    for route in RENEW_ROUTES:
        r = configured.get(srv.base + route, timeout=10)
        assert (r.status_code, r.json()) == (405, {"error": "method not allowed"})
        r = requests.post(srv.base + route, timeout=10)
        assert (r.status_code, r.json()) == (401, {"error": "not logged in"})
    assert calls(fake_dir) == []
