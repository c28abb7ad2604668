"""Start-up, restore of stored assignments, and shutdown of the real binary."""
import re
import signal
import socket
import sqlite3

import pytest
import requests

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "


def test_banner_and_graceful_stop(start_server):
    srv = start_server()
    env = srv.env
    srv.wait_for_line(STAMP + r"Starting Tunnel Server \(.+\)\.\.\.$")
    # The log is read by another thread: the port can be open before the
    # banner's last line has been collected.
    srv.wait_for_line(r"^╚")
    out = srv.output().splitlines()
    top = next(i for i, l in enumerate(out) if l.startswith("╔"))
    assert re.match(STAMP + "$", out[top - 1]), "banner entry starts with a line feed"
    box = out[top : top + 11]
    edge = "═" * 50
    assert box[0] == "╔" + edge + "╗"
    assert re.fullmatch(r"║ {10}Tunnel Server \(.+\) v2\.19\.0 {8} {4}║", box[1])
    assert box[2] == "╠" + edge + "╣"
    assert box[3] == "║  域名  : " + "localhost:6639".ljust(38) + "║"
    assert box[4] == "║  端口  : " + env["SERVER_PORT"].ljust(38) + "║"
    assert box[5] == "║  地址  : http://0.0.0.0:" + env["SERVER_PORT"].ljust(27) + "║"
    tcp = f'{env["TCP_PORT_START"]}-{env["TCP_PORT_END"]}'
    http_range = f'{env["HTTP_PORT_START"]}-{env["HTTP_PORT_END"]}'
    assert box[6] == "║  TCP   : " + tcp.ljust(38) + "║"
    assert box[7] == "║  HTTP  : " + http_range.ljust(38) + "║"
    assert box[8] == "║  子域名: *." + "localhost".ljust(30) + "║"
    assert box[9] == "║  子域端口: " + env["SUBDOMAIN_PORT"].ljust(35) + "║"
    assert box[10] == "╚" + edge + "╝"
    assert not any("Restored" in l for l in out), "an empty store restores nothing"

    assert srv.stop(signal.SIGTERM) == 0
    tail = [re.sub(STAMP, "", l) for l in srv.lines if re.match(STAMP, l)][-3:]
    assert tail == ["Received signal: terminated, shutting down...", "Shutting down server...", "Server exited."]


def test_sigint_is_named_interrupt(start_server):
    srv = start_server()
    assert srv.stop(signal.SIGINT) == 0
    srv.wait_for_line(STAMP + r"Received signal: interrupt, shutting down\.\.\.$")
    srv.wait_for_line(STAMP + r"Server exited\.$")


def test_restores_stored_assignments(start_server, server_env):
    srv = start_server()
    assert srv.stop() == 0
    tcp0 = int(server_env["TCP_PORT_START"])
    http0 = int(server_env["HTTP_PORT_START"])
    db = sqlite3.connect(server_env["DB_PATH"])
    rows = [("1", "AAAA1111", 22, tcp0), ("2", "AAAA1111", 23, tcp0 + 5), ("3", "BBBB2222", 22, tcp0 + 9)]
    db.executemany(
        "INSERT INTO tunnel_tcp_port (id, tunnel_code, local_port, public_port, name, created_at)"
        " VALUES (?, ?, ?, ?, 'x', '2025-01-01T00:00:00Z')",
        rows,
    )
    db.execute(
        "INSERT INTO tunnel_http_port (id, tunnel_code, local_port, public_port, created_at)"
        " VALUES ('h', 'AAAA1111', 80, ?, '2025-01-01T00:00:00Z')",
        (http0 + 2,),
    )
    db.execute(
        "INSERT INTO tunnel_subdomain (id, tunnel_code, subdomain, local_port, created_at)"
        " VALUES ('s', 'BBBB2222', 'myapp', 3000, '2025-01-01T00:00:00Z')"
    )
    db.commit()
    db.close()

    srv = start_server()
    for _, code, _, port in rows:
        srv.wait_for_line(STAMP + re.escape(f"TCP port restored: {port} -> tunnel {code}") + "$")
    # The highest stored port is the range's last, so the search wraps to the start.
    srv.wait_for_line(STAMP + re.escape(f"Restored 3 TCP port mappings, next port: {tcp0}") + "$")
    srv.wait_for_line(STAMP + re.escape(f"HTTP port restored: {http0 + 2} -> tunnel AAAA1111") + "$")
    srv.wait_for_line(STAMP + re.escape(f"Restored 1 HTTP port mappings, next port: {http0 + 3}") + "$")
    srv.wait_for_line(STAMP + re.escape("Subdomain restored: myapp.localhost -> tunnel BBBB2222") + "$")
    srv.wait_for_line(STAMP + re.escape("Restored 1 subdomain mappings") + "$")
    assert srv.stop() == 0


def test_database_directory_is_created(start_server, tmp_path):
    path = tmp_path / "a" / "b" / "c" / "tunnel.db"
    srv = start_server(DB_PATH=path)
    assert path.exists()
    db = sqlite3.connect(path)
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert tables == {"server_config", "tunnel", "tunnel_tcp_port", "tunnel_http_port", "tunnel_log",
                      "tunnel_subdomain", "ssl_config"}
    assert srv.stop() == 0


@pytest.mark.parametrize("kind", ["path_is_directory", "parent_is_file"])
def test_unopenable_database_stops_with_status_zero(start_server, tmp_path, kind):
    if kind == "path_is_directory":
        db_path = tmp_path / "dir.db"
        db_path.mkdir()
    else:
        blocker = tmp_path / "plainfile"
        blocker.write_text("x")
        db_path = blocker / "tunnel.db"
    srv = start_server(wait=False, DB_PATH=db_path)
    assert srv.proc.wait(timeout=20) == 0
    srv.wait_for_line(STAMP + r"Server stopped: init db: \S")
    srv.wait_for_line(STAMP + r"Server exited\.$")
    assert "╔" not in srv.output(), "nothing is started after a store failure"


def test_busy_main_port_is_logged_and_process_stays_up(start_server, server_env):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("0.0.0.0", int(server_env["SERVER_PORT"])))
    blocker.listen()
    try:
        srv = start_server(wait=False)
        srv.wait_for_line(STAMP + re.escape(f"HTTP server error: listen tcp 0.0.0.0:{server_env['SERVER_PORT']}: bind: address already in use"))
        assert srv.proc.poll() is None
        assert srv.stop() == 0
    finally:
        blocker.close()


def test_console_page_and_canonical_redirects(start_server):
    srv = start_server()
    r = requests.get(srv.base + "/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "{{ domain }}" not in r.text and "localhost:6639" in r.text

    for raw, location in [("//x//y", "/x/y"), ("/a/../b?q=1", "/b?q=1"), ("/./api/tunnels", "/api/tunnels")]:
        with socket.create_connection(("127.0.0.1", srv.port)) as s:
            s.sendall(f"GET {raw} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        head = data.decode("latin-1").split("\r\n\r\n")[0]
        assert head.startswith("HTTP/1.1 301"), head
        assert f"\r\nLocation: {location}\r\n" in head, head
    assert srv.stop() == 0


def test_shutdown_waits_ten_seconds_for_active_requests_then_gives_up(start_server, clients):
    """A relayed request still waiting for its tunnel holds the stop for the
    full limit; a second SIGINT meanwhile does not cut it short."""
    import threading
    import time

    from conftest import add_tunnel

    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "SH12SH34", "shutdown-token")
    silent = clients(srv, "shutdown-token").connect()
    silent.wait_type("connected")
    def slow_request():
        try:
            requests.get(srv.base + "/SH12SH34/slow", timeout=30)
        except requests.exceptions.ConnectionError:
            pass  # the process ends under it

    t = threading.Thread(target=slow_request, daemon=True)
    t.start()
    silent.wait_request(0)
    started = time.monotonic()
    srv.proc.send_signal(signal.SIGINT)
    srv.wait_for_line(STAMP + r"Shutting down server\.\.\.$")
    time.sleep(1)
    srv.proc.send_signal(signal.SIGINT)
    assert srv.proc.wait(timeout=30) == 0
    elapsed = time.monotonic() - started
    assert 9 <= elapsed < 20, elapsed
    srv.wait_for_line(STAMP + r"Server stopped: context deadline exceeded$")
    assert srv.output().count("Received signal") == 1
