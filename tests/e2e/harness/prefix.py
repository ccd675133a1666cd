"""A scenario's own Wine prefix, made from the template without copying it."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path


def layer_template(template: Path, run_dir: Path, prefix: Path, log) -> None:
    """Makes prefix the template with a writable layer over it: an overlay mount (nothing is
    copied, the template stays as it is, the changes land in run_dir/prefix-changes), or a
    copy of the template where mounting is not allowed. log(text) is told which."""
    changes, work = run_dir / "prefix-changes", run_dir / ".overlay-work"
    if os.geteuid() == 0:
        for directory in (changes, work, prefix):
            directory.mkdir()
        options = f"lowerdir={template},upperdir={changes},workdir={work}"
        mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options,
                                  str(prefix)], capture_output=True)
        if mounted.returncode == 0:
            return
        log(f"overlay mount failed ({mounted.stderr.decode().strip()}); copying")
        for directory in (changes, work, prefix):
            directory.rmdir()
    subprocess.run(["cp", "-a", str(template), str(prefix)], check=True)
