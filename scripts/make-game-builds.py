#!/usr/bin/env python3
"""Writes two stand-in builds of the game for trying the updater by hand: OLD as build
1.0.0.1000 and NEW as build 1.0.0.1022. Each tilv2.exe is the stand-in game executable that
the win32 preset builds (build/win32/tests/e2e/programs/game/VARIANT/tilv2.exe), which carries the
version resource the updater reads; the other files are game-like data from fixed seeds, so
every run writes the same builds.

Usage: scripts/make-game-builds.py OLD NEW   (both made anew; build the win32 preset first)
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "fixtures"))

from game_builds import edited, game_data  # noqa: E402

GAME = REPO / "build" / "win32" / "tests" / "e2e" / "programs" / "game"
MiB = 1 << 20


def builds() -> tuple[dict[str, bytes], dict[str, bytes]]:
    engine = game_data(2501, 2 * MiB)
    objects = game_data(2502, 4 * MiB)
    old = {
        "TLBin/tilv2.exe": (GAME / "v1000" / "tilv2.exe").read_bytes(),
        "TLBin/engine.dll": engine,
        "TLData/Res/Objects/objects.package": objects,
        "TLData/Config/game.ini": b"[video]\r\nwidth=800\r\nheight=600\r\n",
        "TLData/Res/Music/intro_theme.ogg": game_data(2503, MiB),
        "readme.txt": b"The Tilv 2\r\nThank you for playing.\r\n",
    }
    new = dict(old)
    new.update({
        "TLBin/tilv2.exe": (GAME / "v1022" / "tilv2.exe").read_bytes(),
        "TLBin/engine.dll": edited(engine, 2504, 20),
        "TLData/Res/Objects/objects.package": edited(objects, 2505, 40),
        "TLData/Config/game.ini": b"[video]\r\nwidth=1024\r\nheight=768\r\nvsync=1\r\n",
        "TLData/Res/Levels/expansion_01.lvl": game_data(2506, MiB),
    })
    del new["TLData/Res/Music/intro_theme.ogg"]
    return old, new


def replaceable(root: Path, names: set[str]) -> bool:
    """True when root is absent, or holds nothing but files of a stand-in build (an earlier
    run's): anything else there is kept and the run refused."""
    if not root.exists():
        return True
    if not root.is_dir():
        return False
    return all(path.is_dir() or path.relative_to(root).as_posix() in names
               for path in root.rglob("*"))


def write(root: Path, files: dict[str, bytes]) -> None:
    if root.exists():
        shutil.rmtree(root)
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    for variant in ("v1000", "v1022"):
        if not (GAME / variant / "tilv2.exe").exists():
            print(f"make-game-builds: {GAME / variant / 'tilv2.exe'} is missing: build the win32 "
                  "preset first (make build)", file=sys.stderr)
            return 1
    old, new = builds()
    names = set(old) | set(new)
    for target in sys.argv[1:3]:
        if not replaceable(Path(target), names):
            print(f"make-game-builds: {target} exists and holds other files; give a new "
                  "directory", file=sys.stderr)
            return 1
    write(Path(sys.argv[1]), old)
    write(Path(sys.argv[2]), new)
    print(f"make-game-builds: {sys.argv[1]} is build 1.0.0.1000, {sys.argv[2]} is 1.0.0.1022")
    return 0


if __name__ == "__main__":
    sys.exit(main())
