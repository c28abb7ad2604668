"""A few hundred tunnels reconnecting at once after the server was killed
(SIGKILL) and after it was stopped (SIGTERM): every one comes back, each to
the public ports it had, and no public port is ever given to two tunnels,
neither in what the clients were told nor in the status API or the database.

The port ranges are exactly as large as the tunnels need, so a port that
leaked to the wrong tunnel, or a reservation lost on the way, leaves some
tunnel without a port instead of going unnoticed. The database lives in
memory (tmpfs) when it can: on a busy disk every tunnel's registration
waits for its commits, which is the benchmark's business, not this test's."""
import os
import shutil
import tempfile

import pytest

from admin_client import login
from storm import (Fleet, check_server_view, connect_all, create_tunnels, expected_kinds, quiet_ranges,
                   restart_storm, shared_ports)

TUNNELS = 240  # 120 with a TCP port, 120 with an HTTP port, 60 of them both
DEADLINE = 40


@pytest.fixture
def db_path(tmp_path):
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        where = tempfile.mkdtemp(prefix="storm-test-", dir="/dev/shm")
        yield os.path.join(where, "tunnel.db")
        shutil.rmtree(where, ignore_errors=True)
    else:
        yield str(tmp_path / "data" / "tunnel.db")


def test_storm_after_kill_and_after_stop(start_server, db_path):
    tcp_count = http_count = TUNNELS // 2
    tcp_start, http_start = quiet_ranges(tcp_count, http_count)
    settings = {"DB_PATH": db_path, "TCP_PORT_START": tcp_start, "TCP_PORT_END": tcp_start + tcp_count - 1,
              "HTTP_PORT_START": http_start, "HTTP_PORT_END": http_start + http_count - 1}

    def start():
        return start_server(wait=False, **settings)

    srv = start()
    srv.wait_listening()
    session = login(srv)
    tunnels = create_tunnels(session, srv.base, TUNNELS)
    fleet = Fleet(srv.port, tunnels)
    try:
        baseline, _ = connect_all(fleet, srv, DEADLINE)
        assert expected_kinds(tunnels, baseline) == {}
        assert shared_ports(baseline) == {}
        assert fleet.conflicts() == {}
        assert check_server_view(session, srv.base, db_path, baseline) == []

        for how in ("kill", "term"):
            srv, result = restart_storm(fleet, srv, start, how, login, baseline, DEADLINE, settle=0.5)
            assert result["problems"] == [], result
            assert result["status_polls"] > 0
            assert check_server_view(login(srv), srv.base, db_path, baseline) == []
    finally:
        fleet.stop()
