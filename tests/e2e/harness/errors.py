"""The bench's own failure, and the ceilings of its waits."""

from __future__ import annotations

import os
import select
import time

class BenchError(Exception):
    """The bench could not set up or observe what a test asked for."""


# Every wait of the bench is for a condition. Its ceiling only says when to give up: it is far
# above what the slowest machine the suite runs on (a loaded 2-core one, Wine cold) needs, so
# only a hang reaches it. A single driver call takes well under a second there.
HANG = 120.0       # a window, a process, a file or the end of an ordinary run
LONG_HANG = 600.0  # a run that copies or patches hundreds of megabytes


def wait_until(condition, what: str, ceiling: float = HANG, poll: float = 0.05,
               describe=None):
    """Polls condition() until it returns something true and returns that. After ceiling
    seconds, fails saying what was awaited, how long, and (describe()) what there was."""
    started = time.monotonic()
    while True:
        result = condition()
        if result:
            return result
        waited = time.monotonic() - started
        if waited > ceiling:
            seen = f"; {describe()}" if describe else ""
            raise BenchError(f"{what}: not within {waited:.1f} s{seen}")
        time.sleep(poll)


def read_line(stream, timeout: float) -> str | None:
    """One line from a pipe, or None when nothing complete arrives in time."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode("utf-8", "replace").rstrip("\r\n")
