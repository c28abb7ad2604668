"""moleway clients with subdomains sharing public TCP ports: HTTPS services
of two clients reached on one port by name with curl, and a default client
taking the plain connections of a shared port. The local services listen on
::1, since the shared listeners take the same port numbers on IPv4."""
import re
import socket
import subprocess
import ssl
import threading

import pytest

from conftest import add_tunnel, free_port
from tcp_services import ThreadedServer, recv_exactly
from test_moleway import STAMP, moleway, srv  # noqa: F401
from tls_services import make_certificate



def free_port_on_both():
    """A port free on 127.0.0.1 and on ::1 alike."""
    for _ in range(50):
        port = free_port()
        probe = socket.socket(socket.AF_INET6)
        try:
            probe.bind(("::1", port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise AssertionError("no port free on both loopbacks")


class V6Service(ThreadedServer):
    """A local service on [::1]:port: HTTPS answering "page for SERVER_NAME"
    (the name its client asked for), or plain TCP greeting "NAME\\n" and
    echoing."""

    def __init__(self, name, port, certificate=None):
        self.name = name
        self.ctx = None
        if certificate:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*certificate)
            self.ctx.sni_callback = self._note_name
        self.seen = threading.local()  # the handshake runs on the serving thread
        super().__init__(host="::1", port=port, family=socket.AF_INET6)

    def _note_name(self, tls, server_name, ctx):
        self.seen.name = server_name

    def serve(self, conn):
        try:
            conn.settimeout(10)
            if self.ctx:
                tls = self.ctx.wrap_socket(conn, server_side=True)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                body = f"page for {getattr(self.seen, 'name', None)}\n".encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                            + str(len(body)).encode() + b"\r\n\r\n" + body)
                tls.close()
                return
            conn.sendall(f"{self.name}\n".encode())
            while data := conn.recv(65536):
                conn.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


@pytest.fixture
def local_services():
    started = []
    yield started
    for s in started:
        s.close()


def shared_client(moleway, srv, key, *extra):
    client = moleway("--server", f"ws://127.0.0.1:{srv.port}", "--key", key, "--local", "[::1]:3000", *extra)
    client.wait_for_line(STAMP + r"Connected\. Tunnel \w{8} is online\.$")
    return client


def test_two_clients_share_an_https_port_and_a_third_takes_plain_connections(
        srv, moleway, local_services, tmp_path):
    certificate = make_certificate(tmp_path)
    https_port, ssh_port = free_port_on_both(), free_port_on_both()
    for code, key in (("ALICE777", "alice-key"), ("BOBB7777", "bob-key"), ("CAROL777", "carol-key"),
                      ("DAVE7777", "dave-key")):
        add_tunnel(srv.env["DB_PATH"], code, key)
    # On one host both clients reach the same local HTTPS service, which
    # answers with the name its client asked for; the server's log shows
    # which tunnel carried each connection.
    local_services.append(V6Service("web", https_port, certificate))
    alice = shared_client(moleway, srv, "alice-key", "--subdomain", "alice", "--tcp", f"{https_port}:web")
    alice.wait_for_line(rf"  TCP web: alice\.localhost:{https_port} -> \[::1\]:{https_port}$")
    bob = shared_client(moleway, srv, "bob-key", "--subdomain", "bob", "--tcp", f"{https_port}:web")
    bob.wait_for_line(rf"  TCP web: bob\.localhost:{https_port} -> \[::1\]:{https_port}$")

    def fetch(name):
        out = subprocess.run(
            ["curl", "-sk", "--max-time", "20", "--resolve", f"{name}.localhost:{https_port}:127.0.0.1",
             f"https://{name}.localhost:{https_port}/"],
            capture_output=True, timeout=30,
        )
        return out.stdout.decode()

    for name, code in (("alice", "ALICE777"), ("bob", "BOBB7777")):
        assert fetch(name) == f"page for {name}.localhost\n"
        srv.wait_for_line(re.escape(f"Subdomain TCP → :{https_port} → {code} (via sni, subdomain={name})") + "$")
    assert fetch("nobody") == ""  # two owners and no default: refused

    local_services.append(V6Service("sshd", ssh_port))
    carol = shared_client(moleway, srv, "carol-key", "--subdomain", "carol", "--tcp", f"{ssh_port}:ssh",
                          "--tcp-default")
    carol.wait_for_line(rf"  TCP ssh: carol\.localhost:{ssh_port} -> \[::1\]:{ssh_port}$")
    dave = shared_client(moleway, srv, "dave-key", "--subdomain", "dave", "--tcp", f"{ssh_port}:ssh")
    dave.wait_for_line(rf"  TCP ssh: dave\.localhost:{ssh_port} -> \[::1\]:{ssh_port}$")
    with socket.create_connection(("127.0.0.1", ssh_port), timeout=10) as s:
        s.sendall(b"SSH-2.0-OpenSSH_test\r\n")
        assert recv_exactly(s, len(b"sshd\n")) == b"sshd\n"
        assert recv_exactly(s, 22) == b"SSH-2.0-OpenSSH_test\r\n"


def test_a_port_that_cannot_be_shared_is_announced_as_a_range_port(srv, moleway, local_services):
    add_tunnel(srv.env["DB_PATH"], "ERIN7777", "erin-key")
    own = srv.port  # the server's own port is never shared
    client = shared_client(moleway, srv, "erin-key", "--subdomain", "erin", "--tcp", f"{own}:api")
    client.wait_for_line(
        rf"  TCP api: 127\.0\.0\.1:\d+ -> \[::1\]:{own} \(shared port {own} not available; the server log says why\)$")
    srv.wait_for_line(r"Tunnel ERIN7777 subdomain TCP port " + str(own)
                      + rf" not available \(port {own} is reserved for server use\), falling back to range$")
