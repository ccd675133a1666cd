"""Measuring: one command run under the benchmark's caps (time, resident memory of its whole
session), its wall and CPU times and peak memory, the row of results each tool gets on a pair
(the median of its applies), and the byte-for-byte check of an output."""

from __future__ import annotations

import os
import signal
import statistics
import subprocess
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

from settings import MEM_CAP_MB, TIME_CAP_S

# ---- running one command under caps ----------------------------------------------------------

@dataclass
class Measure:
    status: str  # "ok", "out of memory", "too slow", "failed (exit N)"
    seconds: float = 0.0
    peak_mb: float = 0.0
    user: float = 0.0
    system: float = 0.0
    stdout: str = ""

    @property
    def ok(self) -> bool:
        return self.status == "ok"


def session_rss_kb(session: int) -> int:
    """Resident memory of every process in a session, in KiB."""
    total = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:  # fields[3] is the session id (field 6 of stat)
                continue
            with open(f"/proc/{entry.name}/statm") as statm:
                total += int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
        except (OSError, IndexError, ValueError):
            continue
    return total


def run(command: list[str], log: Path, env: dict | None = None) -> Measure:
    """Runs COMMAND under /usr/bin/time -v in a session of its own. The whole session is
    killed when its resident memory passes the cap ("out of memory") or its time the cap
    ("too slow"). Wall time is measured here; peak memory and CPU times come from time(1)."""
    timing = log.with_suffix(".time")
    with open(log, "wb") as out_file, open(log.with_suffix(".err"), "wb") as err_file:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-v", "-o", str(timing), *command],
                                   stdout=out_file, stderr=err_file, env=env,
                                   start_new_session=True)
        verdict = None
        while process.poll() is None:
            elapsed = time.perf_counter() - start
            if elapsed > TIME_CAP_S:
                verdict = "too slow"
            elif elapsed > 0.2 and session_rss_kb(process.pid) > MEM_CAP_MB * 1024:
                verdict = "out of memory"
            if verdict:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                break
            time.sleep(0.005 if elapsed < 0.2 else 0.1)
        seconds = time.perf_counter() - start
    if verdict:
        return Measure(verdict, seconds)
    fields = {}
    if timing.exists():
        for line in timing.read_text(errors="replace").splitlines():
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    code = process.returncode
    if code != 0:
        error = log.with_suffix(".err").read_text(errors="replace")
        oom = "memory" in error.lower() or "cannot allocate" in error.lower()
        return Measure("out of memory" if oom else f"failed (exit {code})", seconds)
    return Measure("ok", seconds,
                   peak_mb=int(fields.get("Maximum resident set size (kbytes)", "0")) / 1024,
                   user=float(fields.get("User time (seconds)", "0")),
                   system=float(fields.get("System time (seconds)", "0")),
                   stdout=log.read_text(errors="replace"))


# ---- results ------------------------------------------------------------------------------------

@dataclass
class Row:
    pair: str
    tool: str
    group: str = "standard"
    peer: bool = False
    patch_bytes: int | None = None
    new_bytes: int = 0
    build: Measure | None = None
    applies: list[Measure] = field(default_factory=list)
    check: str = ""  # "ok", "MISMATCH", or why there was nothing to check
    note: str = ""

    def apply_status(self) -> str:
        bad = [m.status for m in self.applies if not m.ok]
        return bad[0] if bad else ("ok" if self.applies else "")

    def apply_seconds(self) -> float | None:
        good = [m.seconds for m in self.applies if m.ok]
        return statistics.median(good) if good and len(good) == len(self.applies) else None

    def apply_peak_mb(self) -> float | None:
        good = [m.peak_mb for m in self.applies if m.ok]
        return max(good) if good and len(good) == len(self.applies) else None

    def to_json(self) -> dict:
        data = asdict(self)
        data["apply_seconds"] = self.apply_seconds()
        data["apply_peak_mb"] = self.apply_peak_mb()
        data["apply_status"] = self.apply_status()
        return data


def all_ok(measures: list[Measure]) -> bool:
    """False once a run failed or passed a cap: such a tool is not run again on the pair."""
    return all(m.ok for m in measures)


# ---- checking an output ---------------------------------------------------------------------

def same_file(a: Path, b: Path) -> bool:
    return subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


def same_tree(a: Path, b: Path) -> bool:
    return subprocess.run(["diff", "-r", "--no-dereference", str(a), str(b)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
