"""Linux-side helpers of the bench: file locks, mounts, the processes of a Wine prefix."""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

from .errors import wait_until


class FileLock:
    """An flock on a file: exclusive, or shared among readers."""

    def __init__(self, path: Path, shared: bool = False):
        path.parent.mkdir(parents=True, exist_ok=True)
        self._file = open(path, "a")
        self._mode = fcntl.LOCK_SH if shared else fcntl.LOCK_EX

    def __enter__(self):
        fcntl.flock(self._file, self._mode)
        return self

    def __exit__(self, *exc):
        self.release()

    def release(self) -> None:
        if not self._file.closed:
            fcntl.flock(self._file, fcntl.LOCK_UN)
            self._file.close()


def end_with_parent() -> None:
    """In a child before exec: end it (SIGTERM) when the test process ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def wine_processes_of(prefix: Path) -> list[int]:
    """Process ids of everything running for a Wine prefix (found by its environment)."""
    marker = f"WINEPREFIX={prefix}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def safe_name(text: str) -> str:
    name = re.sub(r"[^A-Za-z0-9._-]+", "-", text).strip("-")
    if len(name) > 90:
        name = name[:80] + "-" + hashlib.sha1(text.encode()).hexdigest()[:8]
    return name


def mounts_under(directory: Path) -> list[Path]:
    prefix = str(directory.resolve()) + "/"
    found = []
    with open("/proc/mounts") as mounts:
        for line in mounts:
            point = line.split()[1].replace("\\040", " ")
            if point.startswith(prefix):
                found.append(Path(point))
    return sorted(found, key=lambda p: len(str(p)), reverse=True)


def unmount_all_under(directory: Path) -> None:
    for point in mounts_under(directory):
        if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], capture_output=True)


def remove_tree(directory: Path) -> None:
    """Removes a run directory, unmounting whatever is mounted inside it first."""
    if directory.exists():
        unmount_all_under(directory)
        shutil.rmtree(directory, ignore_errors=True)


def end_prefix_processes(prefix: Path, who: str) -> None:
    """Kills every process of a Wine prefix by its id, again until nothing is left (a process
    may start another while the others are killed). A killed server leaves its socket
    directory behind, which goes too."""
    server_dirs = set()

    def kill_all() -> bool:
        pids = wine_processes_of(prefix)
        for pid in pids:
            with contextlib.suppress(OSError):
                if b"wineserver" in Path(f"/proc/{pid}/cmdline").read_bytes():
                    server_dirs.add(Path(os.readlink(f"/proc/{pid}/cwd")))
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return not pids

    wait_until(kill_all, f"{who}: the end of every process of its prefix",
               describe=lambda: f"left: {wine_processes_of(prefix)}")
    for directory in server_dirs:
        if directory.name.startswith("server-"):
            shutil.rmtree(directory, ignore_errors=True)


def clean_env() -> dict:
    """The environment without anything that would change what Wine does."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WINE", "LC_", "LANG")) and k not in ("DISPLAY", "LOCPATH")}
    env["WINEDEBUG"] = "-all"
    return env
