"""The scenario: one machine state, one Wine prefix and server, for one test."""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import TYPE_CHECKING

from .driver import Driver
from .drives import CdDrive, Volume
from .errors import HANG, BenchError, wait_until
from .host import (FileLock, clean_env, end_prefix_processes, remove_tree, safe_name,
                   unmount_all_under)
from .locales import LOCALES, Locale
from .prefix import layer_template
from .product import DEFAULT_INSTALL, DEFAULT_UPDATER, GAME_KEY, GAME_MUTEX, MiB
from .registry import READ_ONLY_DACL, RegValue, append_to_hives, as_value
from .stand_ins import BenchProcess
from .updater_run import UpdaterRun

if TYPE_CHECKING:
    from .shared import Bench


class Scenario:
    """One machine state, one Wine prefix and server, for one test."""

    def __init__(self, bench: Bench, name: str):
        self.bench = bench
        self.name = safe_name(name)
        self.run_dir = bench.runs / self.name
        # Another test run in the same tree may be running this test too: one at a time.
        self._dir_lock = FileLock(bench.runs / ".locks" / f"{self.name}.lock")
        self._dir_lock.__enter__()
        self._created = time.monotonic()
        # The template may be made anew only while no scenario uses it.
        self._template_lock = FileLock(bench.template_lock, shared=True)
        try:
            remove_tree(self.run_dir)
            self.run_dir.mkdir(parents=True)
            self.prefix = self.run_dir / "prefix"
            self._template_lock.__enter__()
            layer_template(bench.template, self.run_dir, self.prefix, self.log)
        except BaseException:
            self._template_lock.release()
            self._dir_lock.release()
            raise
        (self.prefix / ".tilv2-template").unlink(missing_ok=True)
        for stale in bench.screenshots.glob(f"{self.name}-*.png"):
            stale.unlink(missing_ok=True)  # from an earlier run of this test
        self.locale = "en_US"
        self.updater_image = "updater.exe"  # the image name the driver looks for by default
        self.started = False
        self.driver = Driver(self)
        self._machine_values: dict[str, dict[str, RegValue]] = {}  # HKLM key -> values
        self._user_values: dict[str, dict[str, RegValue]] = {}     # HKCU key -> values
        self._key_dacls: dict[str, str] = {}
        self._drive_types: dict[str, str] = {}
        self._volumes: list[Volume] = []
        self._mounts: list[Path] = []
        self._processes: list[BenchProcess] = []
        self._runs: list[UpdaterRun] = []

    # -- environment --
    @property
    def language(self) -> Locale:
        if self.locale not in LOCALES:
            raise BenchError(f"unknown locale {self.locale!r}; known: {sorted(LOCALES)}")
        return LOCALES[self.locale]

    @property
    def env(self) -> dict:
        env = clean_env()
        locale = f"{self.language.name}.UTF-8"
        env.update(WINEPREFIX=str(self.prefix), WINEARCH="win32",
                   WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=self.bench.display,
                   LOCPATH=str(self.bench.locales), LANG=locale, LC_ALL=locale)
        return env

    def text(self, message: str) -> str:
        """The catalogue text of a message in this scenario's language."""
        return self.bench.catalogue.text(self.language.column, message)

    # -- paths --
    def unix_path(self, windows_path: str) -> Path:
        """Where a Windows path (X:\\...) of this prefix lives on Linux."""
        if not re.match(r"^[A-Za-z]:(\\|$)", windows_path):
            raise BenchError(f"not an absolute Windows path: {windows_path}")
        letter = windows_path[0].lower()
        link = self.prefix / "dosdevices" / f"{letter}:"
        base = Path(os.path.realpath(link)) if link.is_symlink() else link
        return base.joinpath(*[part for part in windows_path[3:].split("\\") if part])

    def write_file(self, windows_path: str, content: bytes) -> Path:
        path = self.unix_path(windows_path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return path

    # -- the game installation and its registry key --
    def install(self, game: str | None = "v1021", path: str = DEFAULT_INSTALL,
                region="52190", install_dir=None, key: bool = True,
                files: dict[str, bytes] | None = None) -> str:
        """An installed game: TLBin\\tilv2.exe of the given variant (None: no executable), a
        small TLData\\Res\\Objects\\objects.package and any further files, and the game key
        with `Install Dir` (default: the path) and `Region`. Returns the install path."""
        if game is not None:
            self.write_file(path + r"\TLBin\tilv2.exe", self.bench.game(game).read_bytes())
        self.write_file(path + r"\TLData\Res\Objects\objects.package", b"installed objects\n")
        for relative, content in (files or {}).items():
            self.write_file(path + "\\" + relative, content)
        if key:
            self.game_key(install_dir=path if install_dir is None else install_dir,
                          region=region)
        return path

    def game_key(self, **values) -> None:
        """Writes values of the game key: install_dir=, region= (a str is REG_SZ, a RegValue
        is taken as it is, None removes the value)."""
        names = {"install_dir": "Install Dir", "region": "Region"}
        entry = self._machine_values.setdefault(GAME_KEY, {})
        for keyword, value in values.items():
            name = names.get(keyword, keyword)
            if value is None:
                entry.pop(name, None)
            else:
                entry[name] = as_value(value)

    def no_game_key(self) -> None:
        self._machine_values.pop(GAME_KEY, None)

    def read_only_game_key(self) -> None:
        """The player may read the game key but not write it (applied once the wineserver runs)."""
        self._key_dacls[GAME_KEY] = READ_ONLY_DACL

    def registry(self, key: str, **values) -> None:
        """Any other value, under HKLM\\ or HKCU\\ (written before the wineserver starts)."""
        hive, _, path = key.partition("\\")
        target = {"HKLM": self._machine_values, "HKCU": self._user_values}.get(hive)
        if target is None:
            raise BenchError("registry keys start with HKLM\\ or HKCU\\")
        entry = target.setdefault(path, {})
        for name, value in values.items():
            entry[name] = as_value(value)

    # -- drives, processes, temporary directory --
    def volume(self, letter: str, free_bytes: int, size: int | None = None,
               label: str | None = None, files: dict[str, bytes] | None = None) -> Volume:
        """A fixed drive with exactly free_bytes free once the wineserver starts (size: the
        tmpfs size, by default 64 MiB more), with a volume label and files in its root."""
        self._require_not_started("a volume")
        volume = Volume(self, letter, free_bytes, size or free_bytes + 64 * MiB, label, files)
        self._volumes.append(volume)
        return volume

    def cdrom(self, letter: str, label: str | None = None,
              files: dict[str, bytes] | None = None) -> CdDrive:
        """A CD-ROM drive; with label None and no files it has no disc in it."""
        self._require_not_started("a drive letter")
        return CdDrive(self, letter, label, files)

    def unwritable_temp(self) -> str:
        """TEMP and TMP point to a directory in which no file can be created (a read-only
        mount, which holds even for root). Returns its Windows path."""
        self._require_not_started("TEMP")
        mount = self.run_dir / "mnt" / "readonly-temp"
        mount.mkdir(parents=True)
        self._mount_tmpfs(mount, 1 * MiB, read_only=True)
        (self.prefix / "drive_c" / "ReadOnlyTemp").symlink_to(mount)
        self.registry(r"HKCU\Environment", TEMP=r"C:\ReadOnlyTemp", TMP=r"C:\ReadOnlyTemp")
        return r"C:\ReadOnlyTemp"

    def start_process(self, name: str) -> BenchProcess:
        """A process with this executable name runs until the scenario ends (or .stop())."""
        self.start()
        process = BenchProcess(self, name, ["sleep"])
        self._processes.append(process)
        return process

    def hold_mutex(self, name: str = GAME_MUTEX, process_name: str = "mutexholder.exe"):
        self.start()
        process = BenchProcess(self, process_name, ["hold-mutex", name])
        self._processes.append(process)
        return process

    def hold_file(self, windows_path: str, share: str = "none",
                  process_name: str = "fileholder.exe") -> BenchProcess:
        """A process that holds the file open for reading with that share mode ("none",
        "read" or "read-write") until the scenario ends (or .stop())."""
        self.start()
        process = BenchProcess(self, process_name, ["hold-file", windows_path, "--share", share])
        self._processes.append(process)
        return process

    # -- running the updater --
    def run_updater(self, *args: str, exe: Path | None = None,
                    location: str = DEFAULT_UPDATER) -> UpdaterRun:
        """Starts updater.exe (a copy of the build's, or exe) from location with args."""
        self.start()
        target = self.unix_path(location)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(exe or self.bench.updater, target)
        self.updater_image = location.rsplit("\\", 1)[-1]
        return UpdaterRun(self, location, args)

    # -- real X input and screenshots --
    def key(self, *keys: str) -> None:
        subprocess.run(["xdotool", "key", *keys], env=self.env, check=True, timeout=HANG)

    def click(self, x: int, y: int) -> None:
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env,
                       check=True, timeout=HANG)

    def screenshot(self, label: str, region: tuple[int, int, int, int] | None = None) -> Path:
        """The screen (or a region left, top, right, bottom of it) as
        build/e2e/screenshots/<test>-<label>.png."""
        path = self.bench.screenshots / f"{self.name}-{safe_name(label)}.png"
        command = ["import", "-window", "root"]
        if region:
            left, top, right, bottom = region
            command += ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
        subprocess.run(command + [str(path)], env=self.env, check=True, timeout=HANG)
        return path

    def describe_windows(self) -> str:
        try:
            return "; ".join(f"{w.cls} {w.caption!r} {[c.text for c in w.controls if c.text]}"
                             for w in self.driver.windows(image="*")
                             if w.visible and w.image.lower() not in ("explorer.exe",))
        except Exception as error:  # diagnostics must never hide the real failure
            return f"(could not list windows: {error})"

    # -- the wineserver --
    def start(self) -> None:
        """Writes the registry, fills the volumes, starts and warms the wineserver."""
        if self.started:
            return
        self.started = True
        self._write_registry()
        for volume in self._volumes:
            volume.fill()
        self._run_detached(["wineserver", "-p"], "the wineserver start")
        # Wine's first process starts its service processes and the desktop, which inherit its
        # stdio: warm the server with stdio detached, so that later pipes see end-of-file at
        # once. The scenario begins when the desktop and the mount manager (drive letters,
        # discs) run.
        self._run_detached(["wine", str(self.bench.windriver), "sysinfo"],
                           "the first Wine process")
        wanted = {"explorer.exe", "winedevice.exe"}
        wait_until(lambda: wanted <= {name.lower() for name in self.driver.processes()},
                   f"scenario {self.name}: Wine's desktop and services",
                   describe=lambda: f"processes: {self.driver.processes()}")
        for key, sddl in self._key_dacls.items():
            result = self.driver.set_key_dacl(key, sddl)
            if sddl == READ_ONLY_DACL and (result["open_query_set"] != 5 or
                                           result["open_query"] != 0):
                raise BenchError(f"the DACL on {key} did not take: {result}")

    def stop_server(self, graceful: bool = True) -> None:
        """Ends every process of this prefix and its wineserver. graceful: let the server shut
        down by itself first (it then writes the registry out, for a run that is kept)."""
        if graceful:
            env = self.env
            # (Not -k9: with SIGKILL the server goes, but Wine's service processes live on.)
            with contextlib.suppress(subprocess.TimeoutExpired):
                for step in ("-k", "-w"):
                    subprocess.run(["wineserver", step], env=env, timeout=HANG,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Whatever is left (everything, when not graceful) is killed by its process id.
        end_prefix_processes(self.prefix, f"scenario {self.name}")

    def close(self, keep: bool) -> None:
        """Stops the wineserver; keeps the run directory (and records the screen) when asked."""
        if self.started:
            if keep:
                with contextlib.suppress(Exception):
                    windows = self.driver.run("list", "--image", "*", check=False)
                    (self.run_dir / "windows.jsonl").write_text(
                        "".join(json.dumps(w, ensure_ascii=False) + "\n" for w in windows))
                with contextlib.suppress(Exception):
                    self.screenshot("at-failure")
            self.stop_server(graceful=keep)
        for child in [p.process for p in self._processes] + [r.process for r in self._runs]:
            if child.poll() is None:
                child.send_signal(signal.SIGKILL)
            child.wait()
            if child.stdout:
                child.stdout.close()
        unmount_all_under(self.run_dir)
        self._template_lock.release()
        if not keep:
            shutil.rmtree(self.run_dir, ignore_errors=True)
        self._dir_lock.release()

    def log(self, text: str) -> None:
        """A line of build/e2e/runs/<test>/bench.log (kept with a failed run): what the bench
        did and how long it took."""
        with contextlib.suppress(OSError), open(self.run_dir / "bench.log", "a") as log:
            log.write(f"{time.monotonic() - self._created:8.2f} {text}\n")

    # -- internals --
    def _run_detached(self, command: list[str], what: str) -> None:
        """Runs a Wine command with stdio detached until it ends; once more if Wine was too
        slow to end it within HANG."""
        started = time.monotonic()
        for attempt in (1, 2):
            try:
                result = subprocess.run(command, env=self.env, timeout=HANG,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                self.log(f"{what}: no end after {HANG:.0f} s (try {attempt} of 2)")
                continue
            self.log(f"{what}: exit {result.returncode} after "
                     f"{time.monotonic() - started:.2f} s")
            if result.returncode != 0:
                raise BenchError(f"scenario {self.name}: {what} ({' '.join(command)}) failed "
                                 f"with exit {result.returncode}")
            return
        raise BenchError(f"scenario {self.name}: {what} ({' '.join(command)}) did not end; "
                         f"waited {time.monotonic() - started:.1f} s over 2 tries")

    def _require_not_started(self, what: str) -> None:
        if self.started:
            raise BenchError(f"{what} must be set up before the wineserver starts")

    def _mount_tmpfs(self, mount: Path, size: int, read_only: bool = False) -> None:
        if os.geteuid() != 0:
            import pytest
            pytest.skip("mounting a tmpfs needs root")
        options = f"size={size},mode=0755" + (",ro" if read_only else "")
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount)], check=True)
        self._mounts.append(mount)

    def _link_drive(self, letter: str, target: Path) -> None:
        link = self.prefix / "dosdevices" / f"{letter.lower()}:"
        if link.is_symlink() or link.exists():
            raise BenchError(f"drive {letter}: is already defined")
        link.symlink_to(target)

    def _write_registry(self) -> None:
        """This scenario's keys, with its drive types and its language's fonts, appended to the
        prefix's hives; the server loads them at start."""
        drives = {f"{letter.lower()}:": RegValue.sz(kind)
                  for letter, kind in self._drive_types.items()}
        if drives:
            self._machine_values.setdefault(r"Software\Wine\Drives", {}).update(drives)
        fonts = {face: RegValue.sz(font) for face, font in self.language.fonts}
        if fonts:
            self._user_values.setdefault(r"Software\Wine\Fonts\Replacements", {}).update(fonts)
        append_to_hives(self.prefix, self._machine_values, self._user_values)
