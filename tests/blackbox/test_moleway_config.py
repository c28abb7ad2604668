"""moleway started from its configuration file: what the file lists is
published, and a file with a mistake stops it with the line at fault."""
import re

import pytest
import requests

from tcp_services import connect, recv_exactly
from test_moleway import CODE, KEY, app, echo, moleway, online, srv, tcp_port  # noqa: F401 (fixtures)


def write_config(tmp_path, text):
    path = tmp_path / "moleway.toml"
    path.write_text(text)
    return path


def test_publishes_what_the_file_lists(srv, app, echo, moleway, tmp_path):
    # The key sits in a file of its own next to the configuration, with the
    # line end an editor leaves.
    (tmp_path / "key").write_text(KEY + "\n")
    config = write_config(tmp_path, f"""\
# published from a file
server = "ws://127.0.0.1:{srv.port}"
key_file = "key"
local = {app.port}

[[tcp]]
port = {echo.port}
name = "echo"
""")
    client = moleway("--config", config)
    url = online(client)
    assert url.endswith(f"/{CODE}")
    r = requests.get(f"{srv.base}/{CODE}/hello", timeout=30)
    assert (r.status_code, r.text) == (200, "héllo from the app\n")

    with connect(tcp_port(client, "echo")) as s:
        s.sendall(b"through the file's service")
        assert recv_exactly(s, 26) == b"through the file's service"


@pytest.mark.parametrize("text, line, error", [
    ('server = "ws://127.0.0.1:1"\nkey = "k"\nlocal = 3000\nlocl = 3001\n', 4, r": unknown key 'locl'"),
    ('server = "ws://127.0.0.1:1"\nkey = "k"\n\n[[tcp]]\nport = 70000\n', 5,
     r": port: 70000 is not a port number \(1-65535\)"),
    ('server = "ws://127.0.0.1:1"\nkey = "k"\nhttp_port = yes\n', 3, r":\d+: not valid TOML"),
    ('server = "ws://127.0.0.1:1"\nkey_file = "missing-key"\nlocal = 3000\n', 2,
     r": key_file '.*missing-key' cannot be read: No such file or directory"),
], ids=["unknown-key", "bad-port", "bad-syntax", "missing-key-file"])
@pytest.mark.parametrize("given_by", ["flag", "environment"])
def test_a_mistake_names_the_line_and_exits_2(moleway, tmp_path, monkeypatch, text, line, error, given_by):
    config = write_config(tmp_path, text)
    if given_by == "flag":
        client = moleway("--config", config)
    else:
        monkeypatch.setenv("MOLEWAY_CONFIG", str(config))
        client = moleway()
    assert client.wait_exit() == 2
    out = client.output()
    assert re.search(rf"^moleway: {re.escape(str(config))}:{line}{error}", out, re.M), out
    assert "Try 'moleway --help'." in out
