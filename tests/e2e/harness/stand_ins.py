"""Stand-in processes (benchproc.exe) that run under a chosen name."""

from __future__ import annotations

import json
import shutil
import subprocess
from typing import TYPE_CHECKING

from .errors import HANG, BenchError, read_line

if TYPE_CHECKING:
    from .scenario import Scenario


class BenchProcess:
    """A stand-in process (benchproc.exe) running under a chosen name."""

    def __init__(self, scenario: "Scenario", name: str, args: list[str]):
        self.name = name
        # A folder of its own: two names may differ only in letter case.
        folder = rf"C:\Bench\processes\{len(scenario._processes)}"
        directory = scenario.unix_path(folder)
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(scenario.bench.benchproc, directory / name)
        self.windows_path = rf"{folder}\{name}"
        self.stop_file = directory / "stop"
        self.process = subprocess.Popen(
            ["wine", self.windows_path, *args, "--stop-file", rf"{folder}\stop"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=scenario.env)
        line = read_line(self.process.stdout, HANG)
        if not line or not json.loads(line).get("ready"):
            self.process.kill()
            raise BenchError(f"scenario {scenario.name}: {name} did not become ready "
                             f"(got {line!r})")
        self.ready = json.loads(line)

    def stop(self, timeout: float = HANG) -> None:
        self.stop_file.touch()
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
