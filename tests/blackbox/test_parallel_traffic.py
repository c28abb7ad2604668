"""Many tunnels busy at once: relayed requests from many callers spread over
several tunnels, while the console polls the live status, one tunnel's
client drops and comes back over and over, and another tunnel is deleted in
the middle of its traffic. Every request to a tunnel that stayed put gets
its own answer; the churning and the deleted tunnel disturb only their own
callers. Run with several server threads (TUNNEL_IO_THREADS), this is the
load under which the thread-sanitizer build looks for data races."""
import base64
import json
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from admin_client import login
from conftest import add_tunnel
from tunnel_client import echo_handler

@pytest.fixture
def srv_parallel(start_server):
    return start_server()


STABLE = [(f"PT{i:02d}ABCD", f"parallel-token-{i}") for i in range(6)]
CHURN = ("PTCHURN1", "parallel-churn-token")
DOOMED = ("PTDOOM01", "parallel-doomed-token")
CALLERS = 16
REQUESTS = 600


def connect(clients, srv, token):
    c = clients(srv, token, on_request=echo_handler).connect()
    c.wait_type("connected", timeout=20)
    return c


def one_request(srv, code, i):
    """A request whose answer names it; returns what was wrong, or None."""
    body = f"body of request {i} for {code}".encode() * (1 + i % 7)
    try:
        r = requests.post(f"{srv.base}/{code}/call/{i}?n={i}", data=body, timeout=60)
    except requests.RequestException as e:
        return f"{code} #{i}: {e}"
    if r.status_code != 200:
        return f"{code} #{i}: status {r.status_code}"
    echoed = r.json()
    if echoed["url"] != f"/call/{i}?n={i}" or echoed["body"].encode("latin-1") != body:
        return f"{code} #{i}: got the answer to {echoed['url']}"
    return None


def test_callers_of_steady_tunnels_get_their_own_answers_amid_churn_and_deletion(srv_parallel, clients):
    srv = srv_parallel
    db = srv.env["DB_PATH"]
    for code, token in STABLE + [CHURN]:
        add_tunnel(db, code, token)
    doomed_id = add_tunnel(db, *DOOMED)
    session = login(srv)
    for _, token in STABLE:
        connect(clients, srv, token)
    doomed = connect(clients, srv, DOOMED[1])
    stop = threading.Event()
    side_errors = []

    def churn():
        """Drops the client without a close frame and connects again."""
        rounds = 0
        while not stop.is_set() and rounds < 50:
            c = connect(clients, srv, CHURN[1])
            stop.wait(0.2)
            c.drop()
            rounds += 1
        return rounds

    def poll_status():
        polls = 0
        while not stop.is_set():
            r = session.get(f"{srv.base}/api/tunnel-status", timeout=30)
            if r.status_code != 200:
                side_errors.append(f"status API: {r.status_code}")
                return polls
            polls += 1
        return polls

    def doomed_traffic():
        """Requests to the doomed tunnel until it is gone: answered, or
        refused once deleted, but never someone else's answer."""
        i = 0
        while not stop.is_set():
            try:
                r = requests.get(f"{srv.base}/{DOOMED[0]}/doomed/{i}", timeout=60)
            except requests.RequestException:
                i += 1
                continue
            if r.status_code == 200 and r.json()["url"] != f"/doomed/{i}":
                side_errors.append(f"doomed #{i}: got the answer to {r.json()['url']}")
            i += 1
        return i

    with ThreadPoolExecutor(max_workers=CALLERS + 3) as pool:
        sides = [pool.submit(churn), pool.submit(poll_status), pool.submit(doomed_traffic)]
        calls = [pool.submit(one_request, srv, STABLE[i % len(STABLE)][0], i) for i in range(REQUESTS)]
        # The delete lands while requests are in flight on every tunnel.
        time.sleep(1)
        r = session.delete(f"{srv.base}/api/tunnels?id={doomed_id}", timeout=30)
        assert r.status_code == 200, r.text
        wrong = [f.result() for f in calls]
        stop.set()
        rounds, polls, doomed_calls = (f.result() for f in sides)

    assert [w for w in wrong if w is not None] == []
    assert side_errors == []
    assert rounds >= 1 and polls >= 1 and doomed_calls >= 1
    assert doomed.closed.wait(10)
    assert (doomed.close_code, doomed.close_reason) == (4001, "Tunnel deleted")

    # The churning tunnel comes back whole, and every steady one still answers.
    connect(clients, srv, CHURN[1])
    assert one_request(srv, CHURN[0], 0) is None
    for code, _ in STABLE:
        assert one_request(srv, code, REQUESTS) is None
    status = session.get(f"{srv.base}/api/tunnel-status", timeout=30).json()["tunnels"]
    assert sorted(status) == sorted(code for code, _ in STABLE + [CHURN])
    assert sum(status[code]["request_count"] for code, _ in STABLE) >= REQUESTS + len(STABLE)


def test_answers_streamed_in_pieces_to_many_callers_arrive_whole(srv_parallel, clients):
    """Streamed answers to many callers of two tunnels, pieces of different
    requests interleaved on each control channel."""
    srv = srv_parallel
    tunnels = STABLE[:2]
    for code, token in tunnels:
        add_tunnel(srv.env["DB_PATH"], code, token)

    def stream_answer(client, msg):
        rid = msg["id"]
        n = int(msg["url"].rsplit("/", 1)[1])
        client.send_soon({"type": "response_start", "id": rid, "status_code": 200,
                          "headers": {"Content-Type": "application/octet-stream"}})
        for piece in range(4):
            data = f"{n}:{piece};".encode() * 50
            client.send_soon({"type": "response_chunk", "id": rid,
                              "chunk_b64": base64.b64encode(data).decode()})
        client.send_soon({"type": "response_end", "id": rid})

    for _, token in tunnels:
        clients(srv, token, on_request=stream_answer).connect().wait_type("connected")

    def fetch(i):
        code = tunnels[i % 2][0]
        r = requests.get(f"{srv.base}/{code}/stream/{i}", timeout=60)
        want = b"".join(f"{i}:{piece};".encode() * 50 for piece in range(4))
        return None if (r.status_code, r.content) == (200, want) else f"#{i}: {r.status_code} {r.content[:80]!r}"

    with ThreadPoolExecutor(max_workers=CALLERS) as pool:
        wrong = [w for w in pool.map(fetch, range(120)) if w is not None]
    assert wrong == []
