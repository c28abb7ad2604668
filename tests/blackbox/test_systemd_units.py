"""The service files in deploy/systemd pass `systemd-analyze verify` without
a word, and keep the user, state and sandbox settings they promise."""
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY, ROOT

UNITS = ROOT / "deploy" / "systemd"

REQUIRED = [
    "DynamicUser=yes",
    "Restart=on-failure",
    "NoNewPrivileges=yes",
    "ProtectSystem=strict",
    "ProtectHome=yes",
    "PrivateTmp=yes",
    "CapabilityBoundingSet=",
    "#AmbientCapabilities=CAP_NET_BIND_SERVICE",
]


def settings(path):
    return [line.strip() for line in path.read_text().splitlines() if line.strip()]


@pytest.mark.parametrize(
    "unit,extra",
    [
        ("tunnel-server.service", ["StateDirectory=tunnel-server",
                                   "Environment=DB_PATH=%S/tunnel-server/tunnel.db",
                                   "EnvironmentFile=-/etc/default/tunnel-server"]),
        ("moleway.service", ["EnvironmentFile=/etc/default/moleway"]),
    ],
)
def test_unit_keeps_its_user_state_and_sandbox(unit, extra):
    lines = settings(UNITS / unit)
    expected = REQUIRED + extra
    if unit == "moleway.service":
        expected = [s for s in expected if "NET_BIND" not in s]
    missing = [s for s in expected if s not in lines]
    assert not missing, f"{unit} lacks {missing}"
    assert not any(l.startswith("AmbientCapabilities=") for l in lines), "low ports only when configured"


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_analyze_verify_accepts_both_units(tmp_path):
    # verify insists that ExecStart names an executable; the units name the
    # installed path, so copies point at the built binaries instead.
    built = Path(BINARY)
    if not built.exists():
        pytest.skip(f"no built server at {built}")
    moleway = built.parent / "moleway"
    binaries = {"tunnel-server.service": built, "moleway.service": moleway if moleway.exists() else built}
    copies = []
    for unit, binary in binaries.items():
        text = (UNITS / unit).read_text()
        starts = [l for l in text.splitlines() if l.startswith("ExecStart=")]
        assert len(starts) == 1, unit
        copy = tmp_path / unit
        copy.write_text(text.replace(starts[0], f"ExecStart={binary.resolve()}"))
        copies.append(copy)
    done = subprocess.run(["systemd-analyze", "verify", *map(str, copies)], capture_output=True, text=True,
                          timeout=60)
    # Unknown keys and bad values are only warnings (status 0), so any line
    # about our units is a failure; lines about the host's own units are not ours.
    ours = [l for l in (done.stdout + done.stderr).splitlines() if any(c.name in l for c in copies)]
    assert done.returncode == 0 and not ours, done.stdout + done.stderr
