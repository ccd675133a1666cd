"""A private X display for the scenarios of one test process."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

from .errors import HANG, BenchError, read_line
from .host import end_with_parent


class Xvfb:
    """A private X display (1024x768x24); the server picks a free display number."""

    def __init__(self, log: Path):
        log.parent.mkdir(parents=True, exist_ok=True)
        read_end, write_end = os.pipe()
        self._log = open(log, "wb")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
            preexec_fn=end_with_parent)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            line = read_line(reader, HANG)
        if not line:
            self.process.kill()
            raise BenchError(f"Xvfb did not start (see {log})")
        self.display = f":{line.strip()}"

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self._log.close()
