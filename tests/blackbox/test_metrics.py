"""/metrics and /healthz of the real binary: who may read the metrics, that
the page is well-formed text exposition format 0.0.4, that its counters
follow the traffic, and what /healthz says about the store."""
import math
import re
import threading
import time

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

from admin_client import cookie_of, login
from conftest import add_tunnel, free_port
from tunnel_client import b64, echo_handler

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] "
CODE = "ME12TR34"
TOKEN = "metrics-token"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# The line grammar of the text format, stricter than the Python parser,
# which forgives lines it cannot place.
NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_VALUE = r'(?:[^"\\\n]|\\[\\"n])*'
LABELS = rf'\{{[a-zA-Z_][a-zA-Z0-9_]*="{LABEL_VALUE}"(?:,[a-zA-Z_][a-zA-Z0-9_]*="{LABEL_VALUE}")*\}}'
VALUE = r"(?:[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)|[+-]Inf|NaN)"
HELP_RE = re.compile(rf"# HELP ({NAME}) ((?:[^\\\n]|\\[\\n])*)")
TYPE_RE = re.compile(rf"# TYPE ({NAME}) (counter|gauge|histogram|summary|untyped)")
SAMPLE_RE = re.compile(rf"({NAME})({LABELS})? ({VALUE})")
SUFFIXES = {"counter": [""], "gauge": [""], "histogram": ["_bucket", "_sum", "_count"]}

FAMILIES = {
    "tunnel_connected_tunnels": "gauge",
    "tunnel_bytes_in": "counter",
    "tunnel_bytes_out": "counter",
    "tunnel_requests": "counter",
    "tunnel_tcp_connections": "counter",
    "tunnel_relayed_requests": "counter",
    "tunnel_open_streams": "gauge",
    "tunnel_credit_waits": "counter",
    "tunnel_stream_stalls": "counter",
    "tunnel_control_connections": "counter",
    "tunnel_control_reconnects": "counter",
    "tunnel_store_call_seconds": "histogram",
    "process_resident_memory_bytes": "gauge",
    "process_open_fds": "gauge",
}
OUTCOMES = ["answered", "502", "504", "cut"]


def check_grammar(text):
    """Every line is a HELP, a TYPE or a sample of the family just declared;
    no family or series appears twice; histograms add up."""
    assert text.endswith("\n"), "the page ends with a line feed"
    declared, series = set(), set()
    family = kind = None
    helped = False
    buckets = {}
    for line in text[:-1].split("\n"):
        if m := HELP_RE.fullmatch(line):
            assert m[1] not in declared, f"family {m[1]} declared twice"
            family, kind, helped = m[1], None, True
            declared.add(family)
        elif m := TYPE_RE.fullmatch(line):
            assert helped and m[1] == family, f"TYPE of {m[1]} without its HELP just before"
            kind, helped = m[2], False
        else:
            m = SAMPLE_RE.fullmatch(line)
            assert m, f"not a sample line: {line!r}"
            assert kind is not None, f"sample before its family's TYPE: {line!r}"
            assert m[1] in [family + s for s in SUFFIXES[kind]], f"{m[1]} outside family {family}"
            assert (m[1], m[2]) not in series, f"series repeated: {line!r}"
            series.add((m[1], m[2]))
            if m[1].endswith("_bucket"):
                le = re.search(r'le="([^"]*)"', m[2])[1]
                buckets.setdefault(family, []).append((float(le), float(m[3])))
    for name, rows in buckets.items():
        bounds = [b for b, _ in rows]
        counts = [c for _, c in rows]
        assert bounds == sorted(bounds) and math.isinf(bounds[-1]), f"{name} bounds {bounds}"
        assert counts == sorted(counts), f"{name} buckets are not cumulative: {counts}"


def scrape_text(text):
    """{(sample name, ((label, value), ...)): value} after both checks."""
    check_grammar(text)
    values = {}
    for fam in text_string_to_metric_families(text):
        assert fam.type == FAMILIES.get(fam.name), f"unexpected family {fam.name} ({fam.type})"
        for s in fam.samples:
            values[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return values


def value(values, name, **labels):
    return values[(name, tuple(sorted(labels.items())))]


@pytest.fixture
def metrics_port():
    return free_port()


@pytest.fixture
def srv(start_server, metrics_port):
    s = start_server(METRICS_ADDR=f"127.0.0.1:{metrics_port}")
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN)
    return s


@pytest.fixture
def scrape(metrics_port):
    def get():
        r = requests.get(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10)
        assert r.status_code == 200, r.text
        return scrape_text(r.text)

    return get


def wait_for(scrape, predicate, what):
    """Scrapes until predicate(values) holds: the relay counts an outcome
    after its caller may already have the answer."""
    for _ in range(100):
        values = scrape()
        if predicate(values):
            return values
        time.sleep(0.1)
    raise AssertionError(f"metrics never showed {what}")


def test_main_port_serves_metrics_only_with_an_admin_session(srv):
    admin = login(srv)
    token = cookie_of(admin)
    url = srv.base + "/metrics"
    for cookies, headers, status in [
        ({}, {}, 401),
        ({"tunnel_admin": "bogus"}, {}, 401),
        ({}, {"X-Admin-Token": "bogus"}, 401),
        ({"tunnel_admin": token}, {}, 200),
        ({}, {"X-Admin-Token": token}, 200),
    ]:
        r = requests.get(url, cookies=cookies, headers=headers, timeout=10)
        assert r.status_code == status, (cookies, headers, r.text)
        if status == 401:
            assert r.json() == {"error": "not logged in"}
            assert "tunnel_" not in r.text
        else:
            assert r.headers["Content-Type"] == CONTENT_TYPE
            assert value(scrape_text(r.text), "tunnel_connected_tunnels") == 0


def test_metrics_addr_serves_the_page_without_a_session(srv, metrics_port, scrape):
    srv.wait_for_line(STAMP + re.escape(f"Metrics without a session at http://127.0.0.1:{metrics_port}/metrics") + "$")
    r = requests.get(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == CONTENT_TYPE
    values = scrape_text(r.text)
    assert {name for name, _ in values} >= {
        "tunnel_connected_tunnels", "tunnel_store_call_seconds_count", "process_open_fds"}
    assert value(values, "process_resident_memory_bytes") > 1 << 20
    assert value(values, "process_open_fds") > 3
    # Start-up itself asks the store, so its histogram is never empty here.
    count = value(values, "tunnel_store_call_seconds_count")
    assert count >= 1 and value(values, "tunnel_store_call_seconds_bucket", le="+Inf") == count
    assert value(values, "tunnel_store_call_seconds_sum") > 0
    # Only the page lives there: nothing of the console or the relay.
    for path in ["/", "/api/tunnels", "/healthz", f"/{CODE}/"]:
        assert requests.get(f"http://127.0.0.1:{metrics_port}{path}", timeout=10).status_code == 404, path


def test_counters_follow_a_relayed_request_and_reconnects(srv, clients, scrape):
    before = scrape()
    c = clients(srv, TOKEN, on_request=echo_handler).connect()
    c.wait_type("connected")
    r = requests.post(srv.base + f"/{CODE}/count", data=b"12345", timeout=10)
    assert r.status_code == 200
    values = wait_for(scrape, lambda v: value(v, "tunnel_relayed_requests_total", outcome="answered") == 1,
                      "the answered request")
    assert value(values, "tunnel_connected_tunnels") == 1
    assert value(values, "tunnel_bytes_in_total", tunnel=CODE) == 5
    assert value(values, "tunnel_bytes_out_total", tunnel=CODE) == len(r.content)
    assert value(values, "tunnel_requests_total", tunnel=CODE) == 1
    for outcome in ["502", "504", "cut"]:
        assert value(values, "tunnel_relayed_requests_total", outcome=outcome) == 0
    assert value(values, "tunnel_control_connections_total") == 1
    assert value(values, "tunnel_control_reconnects_total") == 0
    assert (value(values, "tunnel_store_call_seconds_count")
            > value(before, "tunnel_store_call_seconds_count")), "the session's store calls are timed"

    c.close()
    wait_for(scrape, lambda v: value(v, "tunnel_connected_tunnels") == 0, "the tunnel gone")
    again = clients(srv, TOKEN, on_request=echo_handler).connect()
    again.wait_type("connected")
    values = scrape()
    assert value(values, "tunnel_control_connections_total") == 2
    assert value(values, "tunnel_control_reconnects_total") == 1
    # A new connection starts its tunnel's figures afresh.
    assert value(values, "tunnel_bytes_in_total", tunnel=CODE) == 0


def test_a_request_waiting_for_its_answer_is_an_open_stream(srv, clients, scrape):
    c = clients(srv, TOKEN).connect()  # answers nothing by itself
    c.wait_type("connected")
    assert value(scrape(), "tunnel_open_streams", kind="http_request") == 0
    result = {}
    t = threading.Thread(target=lambda: result.update(r=requests.get(srv.base + f"/{CODE}/wait", timeout=30)))
    t.start()
    req = c.wait_request(0)
    values = scrape()
    assert value(values, "tunnel_open_streams", kind="http_request") == 1
    for kind in ["tcp", "visitor", "websocket"]:
        assert value(values, "tunnel_open_streams", kind=kind) == 0
    c.respond(req["id"], 200, {}, b"late")
    t.join(20)
    assert result["r"].text == "late"
    wait_for(scrape, lambda v: value(v, "tunnel_open_streams", kind="http_request") == 0, "the request closed")


def _drop_before_answering(client, msg):
    client._loop.call_soon(client.ws.transport.abort)


def _start_then_drop(client, msg):
    async def go():
        await client.ws.send(
            '{"type":"response_start","id":"%s","status_code":200,"headers":{}}' % msg["id"])
        await client.ws.send('{"type":"response_chunk","id":"%s","chunk_b64":"%s"}' % (msg["id"], b64("part")))
        client.ws.transport.abort()

    client._loop.create_task(go())


@pytest.mark.parametrize(
    "handler,status,outcome",
    [
        (echo_handler, 200, "answered"),
        (None, 502, "502"),  # offline: no client connected
        (_drop_before_answering, 502, "502"),
        (_start_then_drop, 200, "cut"),
    ],
    ids=["answered", "offline", "gone_before_answering", "cut_mid_answer"],
)
def test_relayed_requests_are_counted_by_outcome(srv, clients, scrape, handler, status, outcome):
    if handler is not None:
        c = clients(srv, TOKEN, on_request=handler).connect()
        c.wait_type("connected")
    before = scrape()
    r = requests.get(srv.base + f"/{CODE}/x", stream=True, timeout=10)
    assert r.status_code == status
    try:
        r.content
    except requests.exceptions.ChunkedEncodingError:
        pass  # the cut answer may end without its last chunk
    values = wait_for(
        scrape,
        lambda v: value(v, "tunnel_relayed_requests_total", outcome=outcome)
        > value(before, "tunnel_relayed_requests_total", outcome=outcome),
        f"outcome {outcome}",
    )
    for other in OUTCOMES:
        moved = (value(values, "tunnel_relayed_requests_total", outcome=other)
                 - value(before, "tunnel_relayed_requests_total", outcome=other))
        assert moved == (1 if other == outcome else 0), (other, moved)


@pytest.mark.parametrize("bad", ["localhost:9639", "127.0.0.1", "127.0.0.1:0", "[::1]:70000"])
def test_a_bad_metrics_addr_stops_the_start(start_server, bad):
    srv = start_server(wait=False, METRICS_ADDR=bad)
    assert srv.proc.wait(timeout=20) == 0
    srv.wait_for_line(STAMP + re.escape(f'Server stopped: METRICS_ADDR "{bad}": ') + r"\S")
    assert "╔" not in srv.output(), "nothing is started after a bad address"


def test_healthz_answers_without_a_session_as_the_store_does(srv):
    r = requests.get(srv.base + "/healthz", timeout=10)
    assert (r.status_code, r.json()) == (200, {"status": "ok"})

    # A database file that is no longer one: its header overwritten in place.
    db_path = srv.env["DB_PATH"]
    with open(db_path, "r+b") as f:
        header = f.read(100)
        f.seek(0)
        f.write(b"\0" * 100)
    try:
        r = requests.get(srv.base + "/healthz", timeout=20)
        assert (r.status_code, r.json()) == (503, {"status": "unavailable"})
    finally:
        with open(db_path, "r+b") as f:
            f.write(header)
    r = requests.get(srv.base + "/healthz", timeout=10)
    assert (r.status_code, r.json()) == (200, {"status": "ok"})
