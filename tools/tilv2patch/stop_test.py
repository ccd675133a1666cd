"""Stops of the real `tilv2patch` process by real signals while it works: Ctrl-C (SIGINT),
SIGTERM, and a closed terminal (the pseudo-terminal it runs in is closed, so the kernel sends
SIGHUP). Each stop must end with one line that says so, exit code 1, no partial file beside the
output, an existing output and the inputs unchanged, and the next run must work.

The signal is sent once the work is seen going on (its progress line, its partial file), never
after a fixed time. The tool is TILV2PATCH (the native build).
"""

from __future__ import annotations

import fcntl
import hashlib
import os
import pty
import random
import select
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))
TIMEOUT = 120  # a hang, not a speed limit
MiB = 1 << 20


def snapshot(root: Path) -> dict[str, str]:
    return {p.relative_to(root).as_posix(): "dir" if p.is_dir() else
            hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(root.rglob("*"))}


def wait_until(condition, process: subprocess.Popen | None = None, what: str = "") -> None:
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the tool ended (exit {process.returncode}) before {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    """An old and a new tree whose build takes several seconds: a new file of 6 MiB of
    compressible content, which the coder works on for a while (its LZMA trials most)."""
    work = tmp_path_factory.mktemp("stops")
    rng = random.Random(25)
    low = bytes((i % 16) + 65 for i in range(256))
    for tree in ("old", "new"):
        (work / tree / "TLData").mkdir(parents=True)
    shared = rng.randbytes(200_000)
    (work / "old" / "TLData" / "engine.dat").write_bytes(shared)
    changed = bytearray(shared)
    changed[5000:5100] = rng.randbytes(100)
    (work / "new" / "TLData" / "engine.dat").write_bytes(bytes(changed))
    (work / "new" / "TLData" / "Video").mkdir()
    (work / "new" / "TLData" / "Video" / "intro.bik").write_bytes(
        rng.randbytes(6 * MiB).translate(low))
    return work


def partials(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".partial"))


@pytest.mark.parametrize("signal_number,reason", [(signal.SIGINT, "Ctrl-C"),
                                                   (signal.SIGTERM, "SIGTERM")])
@pytest.mark.parametrize("existing_output", [False, True])
def test_build_stopped_by_a_signal_writes_nothing(trees, tmp_path, signal_number, reason,
                                                   existing_output):
    old, new = trees / "old", trees / "new"
    before = {"old": snapshot(old), "new": snapshot(new)}
    output = tmp_path / "update.tlp"
    if existing_output:
        output.write_bytes(b"the patch of the last release")
    log = tmp_path / "build.log"
    with open(log, "w") as err:
        # --force: the existing output is to be replaced, and a stop must still keep it.
        build = subprocess.Popen([str(TOOL), "build", str(old), str(new), "-o", str(output),
                                  "--threads", "2", "--force"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        # Working: its progress line is in the log and it writes beside the output.
        wait_until(lambda: "building" in log.read_text() and
                   (tmp_path / "update.tlp.blocks.partial").exists(), build,
                   "the build's progress line")
        build.send_signal(signal_number)
        stdout, _ = build.communicate(timeout=TIMEOUT)
    finally:
        if build.poll() is None:
            build.kill()
    said = log.read_text()
    assert build.returncode == 1, said
    assert stdout == ""
    last = said.rstrip("\n").split("\n")[-1]
    assert last == (f"tilv2patch build: stopped on request ({reason}): no patch was written; "
                    f"{output} and the trees are as they were"), said
    assert said.count("stopped on request") == 1
    assert partials(tmp_path) == []
    if existing_output:
        assert output.read_bytes() == b"the patch of the last release"
    else:
        assert not output.exists()
    assert {"old": snapshot(old), "new": snapshot(new)} == before
    # The next run works.
    again = subprocess.run([str(TOOL), "build", str(old), str(new), "-o", str(output), "-q",
                            "--force"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=TIMEOUT)
    assert again.returncode == 0, again.stderr
    assert again.stdout == "" and again.stderr == ""  # --quiet: nothing but errors
    assert partials(tmp_path) == []
    assert subprocess.run([str(TOOL), "check", str(output), str(old), "-q"],
                          capture_output=True, timeout=TIMEOUT).returncode == 0


def test_build_in_a_terminal_that_is_closed(trees, tmp_path):
    """The tool runs on a pseudo-terminal of its own session, as in a terminal window; closing
    the terminal's side (the window) makes the kernel send it SIGHUP."""
    old, new = trees / "old", trees / "new"
    before = {"old": snapshot(old), "new": snapshot(new)}
    output = tmp_path / "update.tlp"
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, bytes(8))  # rows and columns unknown: 80 is taken

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    build = subprocess.Popen([str(TOOL), "build", str(old), str(new), "-o", str(output),
                              "--threads", "2"], stdin=slave, stdout=slave, stderr=slave,
                             preexec_fn=controlling_terminal)
    os.close(slave)
    seen = b""
    try:
        # On a terminal the progress line is rewritten in place, at most 79 columns.
        def drawn():
            nonlocal seen
            if select.select([master], [], [], 0.05)[0]:
                try:
                    seen += os.read(master, 65536)
                except OSError:
                    pass
            return b"\rbuilding" in seen and b"MiB" in seen
        wait_until(drawn, build, "the progress line on the terminal")
        os.close(master)  # the terminal goes away
        build.wait(timeout=TIMEOUT)
    finally:
        if build.poll() is None:
            build.kill()
    assert build.returncode == 1
    lines = seen.decode("utf-8", "replace").split("\r")
    assert all(len(line.rstrip("\n")) <= 79 for line in lines), lines
    assert partials(tmp_path) == []
    assert not output.exists()
    assert {"old": snapshot(old), "new": snapshot(new)} == before


def test_help_names_quiet_and_no_progress():
    for command in ("build", "apply", "check"):
        shown = subprocess.run([str(TOOL), "help", command], capture_output=True, text=True,
                               timeout=TIMEOUT).stdout
        assert "-q, --quiet" in shown and "--no-progress" in shown, command
