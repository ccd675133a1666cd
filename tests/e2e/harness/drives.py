"""Drives of a scenario: small fixed volumes and CD-ROM drives with or without a disc."""

from __future__ import annotations

import os
import shutil
from typing import TYPE_CHECKING

from .errors import BenchError

if TYPE_CHECKING:
    from .scenario import Scenario


class Volume:
    """A small fixed drive: a tmpfs mapped to a drive letter, filled to an exact free space."""

    def __init__(self, scenario: "Scenario", letter: str, free_bytes: int, size: int,
                 label: str | None = None, files: dict[str, bytes] | None = None):
        if free_bytes % 4096:
            raise BenchError("tmpfs free space comes in 4096-byte pages")
        self.letter = letter.upper()
        self.target_free = free_bytes
        self.mount = scenario.run_dir / "mnt" / f"volume-{self.letter.lower()}"
        self.mount.mkdir(parents=True)
        scenario._mount_tmpfs(self.mount, size)
        scenario._link_drive(self.letter, self.mount)
        scenario._drive_types[self.letter] = "hd"
        if label is not None:
            (self.mount / ".windows-label").write_text(label + "\n")
        for relative, content in (files or {}).items():
            path = self.mount.joinpath(*relative.replace("\\", "/").split("/"))
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)

    def free_bytes(self) -> int:
        stat = os.statvfs(self.mount)
        return stat.f_bavail * stat.f_frsize

    def fill(self) -> None:
        """Takes space with a filler file until exactly the wanted number of bytes is free."""
        filler = self.mount / ".filler"
        for _ in range(8):
            excess = self.free_bytes() - self.target_free
            if excess == 0:
                return
            current = filler.stat().st_size if filler.exists() else 0
            with open(filler, "ab") as handle:
                if excess > 0:
                    os.posix_fallocate(handle.fileno(), current, excess)
                else:
                    handle.truncate(max(0, current + excess))
        raise BenchError(f"{self.mount}: free space {self.free_bytes()} != {self.target_free}")


class CdDrive:
    """A CD-ROM drive: a directory mapped to a drive letter of type cdrom.

    The disc's volume label is the `.windows-label` file in its root. A drive made without a
    disc has no directory behind its letter (Wine reports an empty label); `insert` and
    `eject` change the disc while programs run.
    """

    def __init__(self, scenario: "Scenario", letter: str, label: str | None, files: dict | None):
        self._scenario = scenario
        self.letter = letter.upper()
        self.disc = scenario.run_dir / "mnt" / f"cdrom-{self.letter.lower()}"
        scenario._link_drive(self.letter, self.disc)
        scenario._drive_types[self.letter] = "cdrom"
        if label is not None or files:
            self._write(label, files or {})

    def _write(self, label: str | None, files: dict) -> None:
        if self.disc.exists():
            shutil.rmtree(self.disc)
        self.disc.mkdir(parents=True)
        if label is not None:
            (self.disc / ".windows-label").write_text(label + "\n")
        for relative, content in files.items():
            path = self.disc.joinpath(*relative.replace("\\", "/").split("/"))
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)

    def insert(self, label: str | None, files: dict | None = None) -> None:
        """Puts a disc in: its files and label, then tells Wine's mount manager."""
        self._write(label, files or {})
        if self._scenario.started:
            self._scenario.driver.define_drive(self.letter, "cdrom", self.disc)

    def eject(self) -> None:
        if self.disc.exists():
            shutil.rmtree(self.disc)
        if self._scenario.started:
            self._scenario.driver.define_drive(self.letter, "cdrom", self.disc)

    @property
    def root(self) -> str:
        return f"{self.letter}:\\"
