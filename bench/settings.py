"""The benchmark's settings: where the measured programs are built, and the run's settings from
the environment (each one is described at the top of bench/bench.py)."""

from __future__ import annotations

import os
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
BUILD = TOP / "build"
TOOL = BUILD / "native-release" / "tools" / "tilv2patch" / "tilv2patch"
LIBRARY = BUILD / "win32" / "tilv2patch.dll"
UPDATER = BUILD / "win32" / "updater.exe"
DLL_APPLY = BUILD / "win32" / "bench" / "dll_apply" / "dll_apply.exe"
WINE_PREFIX = BUILD / "wine" / "bench-patch"


def env_int(name: str, default: int) -> int:
    value = os.environ.get(name, "").strip()
    return int(value) if value else default


def memory_total_mb() -> int:
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    return 8192


RUNS = max(1, env_int("BENCH_RUNS", 3))
THREADS = max(1, env_int("BENCH_THREADS", os.cpu_count() or 1))
MEM_CAP_MB = env_int("BENCH_MEM_MB", memory_total_mb() * 6 // 10)
TIME_CAP_S = env_int("BENCH_TIMEOUT", 1800)
SKIP = set(os.environ.get("BENCH_SKIP", "").replace(",", " ").split())
