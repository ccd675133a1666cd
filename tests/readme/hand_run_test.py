#!/usr/bin/env python3
"""Runs the README's "Running the updater by hand under Wine" commands exactly as written
(the lines between its hand-run markers), in a scratch HOME and thus a fresh Wine prefix,
with no X display of its own, and checks that the updater ended with exit code 0 and left the
installation at the new build.

Usage: tests/readme/hand_run_test.py   (from anywhere; the commands run at the repository root)
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BEGIN, END = "<!-- hand-run: begin -->", "<!-- hand-run: end -->"
TIMEOUT = 1800  # seconds; reached only on a hang (make build may have real work to do)


def fail(message: str) -> None:
    print(f"hand-run: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def readme_commands() -> str:
    text = (REPO / "README.md").read_text()
    match = re.search(re.escape(BEGIN) + r"\s*```sh\n(.*?)```\s*" + re.escape(END), text,
                      re.DOTALL)
    if not match:
        fail(f"README.md has no ```sh block between {BEGIN} and {END}")
    return match.group(1)


def main() -> None:
    commands = readme_commands()
    home = Path(tempfile.mkdtemp(prefix="tilv2-hand-run-"))
    script = home / "hand-run.sh"
    # Every line must succeed, as a person following the README would see it.
    script.write_text("set -euo pipefail\n" + commands)
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES")}
    env["HOME"] = str(home)
    try:
        result = subprocess.run(["bash", str(script)], cwd=REPO, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=TIMEOUT)
        output = result.stdout + result.stderr
        if result.returncode != 0:
            fail(f"the README's commands ended with {result.returncode}:\n{output}")
        lines = result.stdout.splitlines()
        if "exit code 0" not in lines:
            fail(f"the updater did not end with exit code 0:\n{output}")
        if lines[-1:] != ["the installation is now build 1.0.0.1022"]:
            fail(f"the installation is not the new build:\n{output}")
        installed = home / ".wine-tilv2/drive_c/Games/The Tilv 2/TLBin/tilv2.exe"
        wanted = REPO / "build/win32/tests/e2e/programs/game/v1022/tilv2.exe"
        if installed.read_bytes() != wanted.read_bytes():
            fail(f"{installed} is not the stand-in of build 1022")
        print("hand-run: ok: the README's commands updated a fresh prefix to build 1.0.0.1022")
    finally:
        subprocess.run(["wineserver", "-k"], env={**env, "WINEPREFIX": str(home / ".wine-tilv2")},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
