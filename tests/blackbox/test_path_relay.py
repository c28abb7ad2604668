"""Public HTTP by URL path: relays through a tunnel client, redirects, console page."""
import base64
import concurrent.futures
import json
import socket
import threading
import time

import pytest
import requests

from conftest import add_tunnel, query_db
from tunnel_client import b64, echo_handler

CODE = "AB12CD34"
TOKEN = "path-relay-token"


@pytest.fixture
def srv(start_server):
    s = start_server()
    add_tunnel(s.env["DB_PATH"], CODE, TOKEN, name="demo")
    return s


@pytest.fixture
def echo(srv, clients):
    c = clients(srv, TOKEN, on_request=echo_handler).connect()
    c.wait_type("connected")
    return c


def raw_request(port, text, host="127.0.0.1", family=socket.AF_INET):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(text.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def test_request_message_carries_method_url_headers_and_body(srv, echo):
    req = (
        f"POST /{CODE.lower()}/api/items?q=a%20b&x=1 HTTP/1.1\r\nHost: example\r\nConnection: close\r\n"
        "Accept: text/a\r\nAccept: text/b\r\nTE: trailers\r\nUpgrade: foo\r\nProxy-Authorization: x\r\n"
        "x-custom-header: v\r\nContent-Length: 5\r\n\r\nhello"
    )
    head, body = raw_request(srv.port, req)
    assert head.startswith("HTTP/1.1 200")
    got = json.loads(body)
    assert got["method"] == "POST"
    assert got["url"] == "/api/items?q=a%20b&x=1"
    assert got["body"] == "hello"
    assert got["routing_mode"] == "relay"
    assert got["id"].startswith(f"{CODE}--")
    headers = got["headers"]
    assert headers["Accept"] == "text/a"
    assert headers["X-Custom-Header"] == "v"
    assert headers["Content-Length"] == "5"
    for hop in ["Connection", "Upgrade", "Te", "Proxy-Authorization", "Host"]:
        assert hop not in headers


def test_get_without_body_sends_empty_body(srv, echo):
    r = requests.get(srv.base + f"/{CODE}")
    assert r.json()["body"] == "" and r.json()["url"] == "/"
    r = requests.get(srv.base + f"/{CODE}/")
    assert r.json()["url"] == "/"
    assert echo.requests[0]["body"] == ""


def test_whole_response_header_rules(srv, clients):
    def handler(client, msg):
        client.send_soon(
            {
                "type": "response",
                "id": msg["id"],
                "status_code": 404.9,
                "headers": {"content-type": "text/html; charset=utf-8", "connection": "close", "x-a": "1", "x-n": 5,
                            "content-length": "999", "x-evil": "a\r\nInjected: yes"},
                "body": b64("<p>hi</p>"),
            }
        )

    c = clients(srv, TOKEN, on_request=handler).connect()
    c.wait_type("connected")
    r = requests.get(srv.base + f"/{CODE}/page")
    assert r.status_code == 404
    assert r.headers["Content-Type"] == "text/html"
    assert r.headers["X-A"] == "1"
    assert "X-N" not in r.headers and "Injected" not in r.headers
    assert r.headers.get("Connection") != "close"
    assert r.text == "<p>hi</p>"


def test_whole_response_defaults(srv, clients):
    c = clients(srv, TOKEN, on_request=lambda cl, m: cl.send_soon({"type": "response", "id": m["id"]})).connect()
    c.wait_type("connected")
    r = requests.get(srv.base + f"/{CODE}/x")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert r.content == b""


@pytest.mark.parametrize("status", [204, 304])
def test_bodyless_status_with_a_body_is_relayed_without_it(srv, clients, status):
    """A client that sends a body with a status that cannot have one gets its
    status through; the body is left out instead of failing the request."""
    def answer(cl, m):
        cl.send_soon({"type": "response", "id": m["id"], "status_code": status, "body": b64(b"not allowed")})

    c = clients(srv, TOKEN, on_request=answer).connect()
    c.wait_type("connected")
    head, body = raw_request(srv.port, f"GET /{CODE}/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert head.startswith(f"HTTP/1.1 {status}")
    assert body == b""


def test_streamed_response_arrives_piece_by_piece(srv, clients):
    go_on = threading.Event()

    def handler(client, msg):
        rid = msg["id"]
        client.send_soon({"type": "response_start", "id": rid, "status_code": 201,
                          "headers": {"Content-Type": "text/plain; charset=utf-8", "X-Num": 5,
                                      "Content-Encoding": "gzip", "Content-Length": "3"}})
        client.send_soon({"type": "response_chunk", "id": rid, "chunk_b64": b64("first;")})

        def rest():
            go_on.wait(10)
            client.send({"type": "response_chunk", "id": rid, "chunk_b64": "!!!not base64"})
            client.send({"type": "response_chunk", "id": rid, "chunk_b64": b64("second;")})
            client.send({"type": "response_end", "id": rid})

        threading.Thread(target=rest, daemon=True).start()

    c = clients(srv, TOKEN, on_request=handler).connect()
    c.wait_type("connected")
    r = requests.get(srv.base + f"/{CODE}/download", stream=True, timeout=10)
    assert r.status_code == 201
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["X-Num"] == "5"
    assert "Content-Encoding" not in r.headers and "Content-Length" not in r.headers
    assert r.headers["Transfer-Encoding"] == "chunked"
    pieces = r.iter_content(chunk_size=None)
    assert next(pieces) == b"first;", "the first piece arrives before the client sends the rest"
    go_on.set()
    assert b"".join(pieces) == b"second;"


def test_two_requests_answered_in_reverse_order(srv, clients):
    c = clients(srv, TOKEN).connect()
    c.wait_type("connected")
    pool = concurrent.futures.ThreadPoolExecutor(2)
    fa = pool.submit(requests.get, srv.base + f"/{CODE}/a", timeout=10)
    a = c.wait_request(0)
    fb = pool.submit(requests.get, srv.base + f"/{CODE}/b", timeout=10)
    b = c.wait_request(1)
    c.respond(b["id"], 200, {}, "answer-" + b["url"])
    c.respond(a["id"], 200, {}, "answer-" + a["url"])
    assert fa.result().text == "answer-/a"
    assert fb.result().text == "answer-/b"
    pool.shutdown()


def test_disconnect_during_stream_ends_response_promptly(srv, clients):
    def handler(client, msg):
        client.send_soon({"type": "response_start", "id": msg["id"], "headers": {}})
        client.send_soon({"type": "response_chunk", "id": msg["id"], "chunk_b64": b64("part")})

    c = clients(srv, TOKEN, on_request=handler).connect()
    c.wait_type("connected")
    r = requests.get(srv.base + f"/{CODE}/long", stream=True, timeout=30)
    pieces = r.iter_content(chunk_size=None)
    assert next(pieces) == b"part"
    started = time.monotonic()
    c.drop()
    # The body ends (cleanly or cut short) instead of hanging.
    try:
        rest = b"".join(pieces)
    except requests.exceptions.ChunkedEncodingError:
        rest = b""
    assert rest == b""
    assert time.monotonic() - started < 5


@pytest.mark.parametrize(
    "reply,message",
    [
        (None, "tunnel disconnected before responding"),
        ({"type": "response_chunk", "chunk_b64": "eA=="}, "tunnel client sent an unexpected reply"),
        ({"type": "response", "status_code": 1000}, "tunnel client sent an invalid status code"),
        ({"type": "response", "status_code": 42}, "tunnel client sent an invalid status code"),
    ],
)
def test_failures_before_an_answer_are_502(srv, clients, reply, message):
    def handler(client, msg):
        if reply is None:
            client._loop.call_soon(client.ws.transport.abort)
        else:
            client.send_soon(dict(reply, id=msg["id"]))

    c = clients(srv, TOKEN, on_request=handler).connect()
    c.wait_type("connected")
    r = requests.get(srv.base + f"/{CODE}/x", timeout=10)
    assert r.status_code == 502
    assert r.json() == {"error": "Tunnel error", "message": message}


def test_traffic_counters_are_stored_on_disconnect(srv, echo):
    requests.post(srv.base + f"/{CODE}/count", data=b"12345")
    echo.close()
    deadline = time.monotonic() + 5
    while True:
        row = query_db(srv.env["DB_PATH"], "SELECT total_bytes_in, total_bytes_out, total_connections, status FROM tunnel WHERE code=?", (CODE,))[0]
        if row[3] == "offline":
            break
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert row[0] == 5 and row[1] > 0 and row[2] == 1


@pytest.mark.parametrize("path", ["/", "/settings", "/ABCD123/x", "/ABCD12345/x", "/abc-def/x"])
def test_console_page_paths(srv, path):
    r = requests.get(srv.base + path)
    if path == "/settings":
        # "SETTINGS" has the form of a tunnel code: it is relayed, and no such tunnel is online.
        assert r.status_code == 502
        assert r.json() == {"error": "Tunnel offline", "message": "tunnel SETTINGS is currently offline"}
        return
    assert r.status_code == 200
    assert "localhost:6639" in r.text and "{{ domain }}" not in r.text


def test_offline_code_gets_502(srv):
    r = requests.get(srv.base + "/zz99zz99/x")
    assert r.status_code == 502
    assert r.json() == {"error": "Tunnel offline", "message": "tunnel ZZ99ZZ99 is currently offline"}


P2P = json.dumps({"mode": "direct", "urls": [{"type": "upnp", "url": "http://198.51.100.7:8080/"},
                                             {"type": "ipv6", "url": "http://[2001:db8::1]:8080"}]})
P2P_EMPTY_V6 = json.dumps({"urls": [{"type": "ipv6", "url": ""}, {"type": "upnp", "url": "http://198.51.100.7:8080/"}]})


@pytest.mark.parametrize(
    "p2p,public_url,family,location",
    [
        (P2P, None, socket.AF_INET, "http://198.51.100.7:8080/x?y=1"),
        (P2P, None, socket.AF_INET6, "http://[2001:db8::1]:8080/x?y=1"),
        (P2P_EMPTY_V6, None, socket.AF_INET6, "http://198.51.100.7:8080/x?y=1"),
        (None, "https://public.example.com//", socket.AF_INET, "https://public.example.com/x?y=1"),
        ("not json", "https://public.example.com", socket.AF_INET, None),
        (json.dumps({"urls": []}), "https://public.example.com", socket.AF_INET, None),
    ],
)
def test_direct_address_redirects(start_server, p2p, public_url, family, location):
    srv = start_server()
    add_tunnel(srv.env["DB_PATH"], "RD12RD34", "rd-token", p2p_info=p2p, public_url=public_url)
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    head, body = raw_request(srv.port, "GET /RD12RD34/x?y=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", host, family)
    if location is None:
        assert head.startswith("HTTP/1.1 502"), head
    else:
        assert head.startswith("HTTP/1.1 302"), head
        assert f"\r\nLocation: {location}\r\n" in head


def test_reply_burst_beyond_the_queue_reaches_a_slow_caller_whole(srv, clients):
    """A base-protocol client cannot be told to wait: a burst of 300 pieces to
    a caller slower than the tunnel holds the reader back instead of losing
    pieces, and the caller gets every byte in order."""
    piece = bytes(range(256)) * 256  # 64 KiB
    count = 300

    def handler(client, msg):
        rid = msg["id"]

        async def burst():
            await client.ws.send(json.dumps({"type": "response_start", "id": rid, "headers": {}}))
            for _ in range(count):
                await client.ws.send(json.dumps({"type": "response_chunk", "id": rid, "chunk_b64": b64(piece)}))
            await client.ws.send(json.dumps({"type": "response_end", "id": rid}))

        client._loop.create_task(burst())

    c = clients(srv, TOKEN, on_request=handler).connect()
    c.wait_type("connected")
    r = requests.get(srv.base + f"/{CODE}/burst", stream=True, timeout=30)
    time.sleep(3)  # a caller slower than the tunnel client
    received = b"".join(r.iter_content(chunk_size=None))
    assert len(received) == len(piece) * count
    assert received == piece * count
    assert "ending it" not in srv.output()
