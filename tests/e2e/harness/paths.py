"""Where the bench finds the build's programs and the sources it reads, and where it works."""

from __future__ import annotations

import os
from pathlib import Path

from .errors import BenchError

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("TILV2_BUILD_DIR", REPO / "build"))
WIN32_BUILD = BUILD / "win32"
BENCH_BIN = WIN32_BUILD / "tests" / "e2e" / "programs"
E2E_DIR = BUILD / "e2e"
PREFIX_SCRIPT = REPO / "scripts" / "wine-prefix.sh"
CATALOGUE_SOURCE = REPO / "src" / "text" / "catalogue_texts.cpp"
RESOURCE_IDS_HEADER = REPO / "res" / "resource_ids.h"


def built(path: Path) -> Path:
    """path, which the win32 preset builds; fails saying so when it is missing."""
    if not path.exists():
        raise BenchError(f"{path} is missing: build the win32 preset first "
                         "(cmake --preset win32 && cmake --build --preset win32)")
    return path
