"""Local TLS services and ClientHello bytes for the shared-port tests."""
import socket
import ssl
import subprocess
import threading

from tcp_services import ThreadedServer


def make_certificate(directory):
    """A self-signed certificate and key (EC, for speed) under `directory`."""
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=shared-port-test"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30,
    )
    return cert, key


class TlsGreeter(ThreadedServer):
    """Accepts TLS connections and greets each with "hello from NAME\\n"
    (in HTTP clothes when the client asks with GET), then closes."""

    def __init__(self, name, cert, key):
        self.name = name
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        super().__init__()

    def serve(self, conn):
        try:
            conn.settimeout(10)
            tls = self.ctx.wrap_socket(conn, server_side=True)
            greeting = f"hello from {self.name}\n".encode()
            tls.settimeout(0.5)
            try:
                first = tls.recv(4096)
            except (socket.timeout, ssl.SSLError):
                first = b""
            if first.startswith(b"GET "):
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                            + f"Content-Length: {len(greeting)}\r\n\r\n".encode() + greeting)
            else:
                tls.sendall(greeting)
            tls.close()
        except (OSError, ssl.SSLError):
            conn.close()


class Recorder(ThreadedServer):
    """Keeps every byte each connection sends, and answers "NAME\\n" at
    once (for protocols where the server speaks first)."""

    def __init__(self, name):
        self.name = name
        self.received = []  # one bytes object per closed connection
        self._done = threading.Condition()
        super().__init__()

    def serve(self, conn):
        data = b""
        try:
            conn.sendall(f"{self.name}\n".encode())
            conn.settimeout(10)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        conn.close()
        with self._done:
            self.received.append(data)
            self._done.notify_all()

    def wait_received(self, count, timeout=10):
        with self._done:
            assert self._done.wait_for(lambda: len(self.received) >= count, timeout), self.received
            return self.received[count - 1]


def client_hello(server_name):
    """The ClientHello Python's TLS client sends for `server_name`."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_greeting(port, server_name, timeout=10):
    """Connects with Python's TLS client naming `server_name`; returns the
    greeting line, or None when the connection is closed without one."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        try:
            with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
                return tls.recv(4096).decode()
        except (ssl.SSLError, ConnectionError):
            return None
