"""Range-port TCP forwarding: public connections carried as streams through
a tunnel client, both directions, and what ends them."""
import os
import re
import threading
import time

import pytest

from conftest import add_tunnel, query_db
from tcp_services import EchoServer, connect, recv_exactly, refused, wait_closed
from tunnel_client import frame

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "


@pytest.fixture
def echo():
    with EchoServer() as e:
        yield e


def register(client, services):
    """Sends tcp_register and returns its tcp_registered reply."""
    index = len(client.of_type("tcp_registered"))
    client.send({"type": "tcp_register", "services": services})
    return client.wait_nth("tcp_registered", index)


def ports_of(reply):
    return [s["public_port"] for s in reply["services"] or []]


def opened_stream(client, public_port, index):
    """Connects to the public port, confirms the stream as the client would,
    and returns (socket, stream id)."""
    sock = connect(public_port)
    open_msg = client.wait_nth("tcp_open", index)
    client.send({"type": "tcp_opened", "stream_id": open_msg["stream_id"]})
    return sock, open_msg["stream_id"]


def test_bytes_arrive_intact_both_ways_and_are_counted(start_server, clients, echo):
    """Several MiB go through a piping client to a local echo service and come
    back unchanged; the tunnel's traffic totals count both directions."""
    srv = start_server()
    db = srv.env["DB_PATH"]
    add_tunnel(db, "TCP12345", "tcp-key")
    client = clients(srv, "tcp-key", tcp_targets={22: echo.port}).connect()
    client.wait_type("connected")
    reply = register(client, [{"local_port": 22, "name": "ssh"}])
    public = int(srv.env["TCP_PORT_START"])
    assert reply["services"] == [{"local_port": 22, "public_port": public, "name": "ssh", "routing": "range"}]
    srv.wait_for_line(STAMP + rf"TCP listener started: port {public} -> tunnel TCP12345 \(local port 22\)$")

    payload = os.urandom(6 * 1024 * 1024 + 17)
    sock = connect(public)
    sender = threading.Thread(target=sock.sendall, args=(payload,), daemon=True)
    sender.start()
    assert recv_exactly(sock, len(payload)) == payload
    sender.join(10)
    open_msg = client.wait_type("tcp_open")
    assert re.fullmatch(r"[0-9a-f]{8}", open_msg["stream_id"])
    assert open_msg["local_port"] == 22

    sock.close()
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == open_msg["stream_id"])
    client.drop()
    srv.wait_for_line(STAMP + rf"TCP listener stopped: port {public}$")
    (total_in, total_out), = query_db(db, "SELECT total_bytes_in, total_bytes_out FROM tunnel WHERE code = 'TCP12345'")
    assert (total_in, total_out) == (len(payload), len(payload))


def test_only_well_formed_frames_of_known_streams_reach_the_connection(start_server, clients):
    """Frames too short to hold their id, or naming another stream, are
    dropped; an empty frame writes nothing; the rest arrive in order."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "FRM12345", "frame-key")
    client = clients(srv, "frame-key").connect()
    client.wait_type("connected")
    public, = ports_of(register(client, [{"local_port": 5432}]))
    sock, sid = opened_stream(client, public, 0)

    sock.sendall(b"hello")
    client.wait_for(lambda m: "binary" in m, what="a data frame")
    assert client.frames(sid) == [b"hello"]

    for raw in [
        frame(sid, b"a"),
        b"\x08",  # one byte
        b"\x0a" + b"abcde",  # id longer than the frame
        frame("deadbeef", b"X"),  # no such stream
        frame(sid, b""),
        frame(sid, b"b"),
    ]:
        client.send_binary(raw)
    sock.settimeout(10)
    assert recv_exactly(sock, 2) == b"ab"
    assert not client.of_type("tcp_close"), "nothing is answered to dropped frames"


def test_each_side_can_end_a_stream_and_the_server_closes_it_once(start_server, clients):
    """The client's tcp_close closes the public connection and is answered
    with tcp_close; a public close is reported with tcp_close too."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "CLS12345", "close-key")
    client = clients(srv, "close-key").connect()
    client.wait_type("connected")
    public, = ports_of(register(client, [{"local_port": 22}]))

    by_client, sid1 = opened_stream(client, public, 0)
    client.send({"type": "tcp_close", "stream_id": sid1})
    assert wait_closed(by_client)
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid1)

    by_public, sid2 = opened_stream(client, public, 1)
    by_public.close()
    client.wait_for(lambda m: m.get("type") == "tcp_close" and m.get("stream_id") == sid2)

    register(client, [{"local_port": 22}])  # a round trip: anything queued before has arrived
    assert len(client.of_type("tcp_close", stream_id=sid1)) == 1
    assert len(client.of_type("tcp_close", stream_id=sid2)) == 1


@pytest.mark.parametrize("early", [False, True], ids=["base protocol", "early data"])
def test_unconfirmed_stream_is_closed_after_ten_seconds_without_tcp_close(start_server, clients, early):
    """A stream the client neither confirms nor refuses times out; one it
    refuses (its service is down) ends at once, and is not a timeout. A
    client that takes bytes before its confirmation gets them meanwhile,
    and the same ends."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "TMO12345", "timeout-key")
    client = clients(srv, "timeout-key", binary_bodies="binary, early" if early else False).connect()
    client.wait_type("connected")
    public, = ports_of(register(client, [{"local_port": 22}]))
    refused_sock = connect(public)
    refused_sid = client.wait_nth("tcp_open", 0)["stream_id"]
    client.send({"type": "tcp_close", "stream_id": refused_sid})
    assert wait_closed(refused_sock, timeout=5)

    sock = connect(public)
    sid = client.wait_nth("tcp_open", 1)["stream_id"]
    if early:
        sock.sendall(b"waiting")
        client.wait_for(lambda m: client.frames(sid) == [b"waiting"], what="the bytes before the confirmation")
    started = time.monotonic()
    assert wait_closed(sock, timeout=20)
    assert time.monotonic() - started > 5, "closed long before the time limit"
    srv.wait_for_line(STAMP + rf"TCP stream {sid} ready timeout$")
    # The refused stream's wait began first: a timeout of its own would be
    # in the log by now.
    assert f"TCP stream {refused_sid} ready timeout" not in srv.output()
    assert not client.of_type("tcp_close"), "a stream that never relayed ends without tcp_close"
    # Too late: the confirmation and a frame change nothing.
    client.send({"type": "tcp_opened", "stream_id": sid})
    client.send_binary(frame(sid, b"late"))
    register(client, [{"local_port": 22}])
    assert not client.of_type("tcp_close", stream_id=sid)


def test_disconnect_closes_streams_and_stops_listeners_but_keeps_the_ports(start_server, clients):
    """A relaying and a waiting stream are both closed, both listeners stop,
    no other tunnel can take the ports meanwhile, and the tunnel gets them
    back when it registers again."""
    srv = start_server()
    db = srv.env["DB_PATH"]
    add_tunnel(db, "DIS12345", "gone-key")
    add_tunnel(db, "OTH12345", "other-key")
    client = clients(srv, "gone-key").connect()
    client.wait_type("connected")
    first = register(client, [{"local_port": 22, "name": "ssh"}, {"local_port": 5432, "name": "db"}])
    p1, p2 = ports_of(first)
    relaying, _ = opened_stream(client, p1, 0)
    waiting = connect(p2)
    client.wait_nth("tcp_open", 1)

    client.drop()
    assert wait_closed(relaying) and wait_closed(waiting)
    srv.wait_for_line(STAMP + rf"TCP listener stopped: port {p1}$")
    srv.wait_for_line(STAMP + rf"TCP listener stopped: port {p2}$")
    assert refused(p1) and refused(p2)

    other = clients(srv, "other-key").connect()
    other.wait_type("connected")
    others = register(other, [{"local_port": 1000 + i} for i in range(9)])
    got = ports_of(others)
    assert len(got) == len(set(got)) == 8, "two of the ten ports are still reserved, and no port is given twice"
    assert not {p1, p2} & set(got)
    srv.wait_for_line(STAMP + r"Tunnel OTH12345 TCP port allocation failed: no available ports$")

    again = clients(srv, "gone-key").connect()
    again.wait_type("connected")
    assert register(again, [{"local_port": 22, "name": "ssh"}, {"local_port": 5432, "name": "db"}]) == first
    assert sorted(query_db(db, "SELECT local_port, public_port, name FROM tunnel_tcp_port WHERE tunnel_code = 'DIS12345'")) == [
        (22, p1, "ssh"), (5432, p2, "db")]


def test_registering_again_in_one_session_keeps_ports_and_disconnect_stops_every_listener(start_server, clients):
    """The same service registered twice keeps its listening port (a second
    bind would fail and give the port up); a replaced service list does not
    leave its listeners running after the tunnel is gone."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "REG12345", "again-key")
    client = clients(srv, "again-key").connect()
    client.wait_type("connected")
    p1, = ports_of(register(client, [{"local_port": 22}]))
    assert ports_of(register(client, [{"local_port": 22}])) == [p1]
    p2, = ports_of(register(client, [{"local_port": 80}]))
    assert p2 != p1
    assert "TCP listener failed" not in srv.output()

    sock = connect(p1)
    assert client.wait_type("tcp_open")["local_port"] == 22
    sock.close()

    client.drop()
    srv.wait_for_line(STAMP + rf"TCP listener stopped: port {p1}$")
    srv.wait_for_line(STAMP + rf"TCP listener stopped: port {p2}$")
    assert refused(p1) and refused(p2)


def test_range_port_outlives_running_out_of_descriptors(start_server, clients, echo):
    """With the server's descriptor limit reached, accepting fails for a
    while; the port pauses and goes on instead of going dead until its
    tunnel reconnects."""
    import resource

    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "TCPFD123", "fd-key")
    client = clients(srv, "fd-key", tcp_targets={22: echo.port}).connect()
    client.wait_type("connected")
    public = ports_of(register(client, [{"local_port": 22}]))[0]

    pid = srv.proc.pid
    in_use = len(os.listdir(f"/proc/{pid}/fd"))
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use, hard))
    crowd = []
    try:
        # Each connection the server cannot take is a failed accept; the
        # server is given the time to try.
        for _ in range(8):
            crowd.append(connect(public))
        time.sleep(1)
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        for s in crowd:
            s.close()
    with connect(public) as sock:
        sock.sendall(b"after the shortage")
        assert recv_exactly(sock, 18) == b"after the shortage"
    assert srv.proc.poll() is None


@pytest.mark.parametrize("asks", [False, True], ids=["base protocol", "bigframes"])
def test_frames_larger_than_one_read_go_only_to_a_client_that_asked(start_server, clients, asks):
    """A bulk stream's bytes reach the client whole and in order either way;
    only a client that asked for "bigframes" gets frames of more than one
    read's worth (262,125 bytes), and none of more than a mebibyte."""
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "BIG12345", "big-key")
    client = clients(srv, "big-key", binary_bodies="binary, bigframes" if asks else "binary").connect()
    client.wait_type("connected")
    assert ("bigframes" in (client.server_bodies or "")) == asks
    public, = ports_of(register(client, [{"local_port": 22}]))
    sock, sid = opened_stream(client, public, 0)
    data = os.urandom(1 << 20) * 16
    with sock:
        sender = threading.Thread(target=sock.sendall, args=(data,), daemon=True)
        sender.start()
        # The test's client takes frames far slower than the server splices
        # them, so the caller's bytes pile up between two splices.
        client.wait_for(lambda m: sum(map(len, client.frames(sid))) >= len(data), timeout=60,
                        what="the caller's bytes")
        sender.join(10)
    got = client.frames(sid)
    assert b"".join(got) == data
    largest = max(map(len, got))
    if asks:
        assert 262_125 < largest <= 1 << 20, largest
    else:
        assert largest <= 262_125, largest
