"""The window driver (windriver.exe) as the scenarios call it."""

from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path
from typing import TYPE_CHECKING

from .errors import HANG, BenchError, wait_until
from .windows import PixelRows, Window, parse_runs

if TYPE_CHECKING:
    from .scenario import Scenario


class Driver:
    """The window driver (windriver.exe), run under a scenario's wineserver.

    Filters: image (default "updater.exe", "*" for any), cls, caption (exact), text (part of
    the caption or of a control's text), has_control (id), hwnd, visible.
    """

    # Commands that act on a window: run twice, they would act twice.
    ACTIONS = ("press", "close", "send-message")

    def __init__(self, scenario: "Scenario"):
        self._scenario = scenario

    def run(self, *args: str, check: bool = True, wait: float = 0.0) -> list[dict]:
        """Runs one driver command and returns its JSON lines. wait: how long the command
        itself waits for a window (its --timeout); the call may take up to HANG more.

        A call Wine was too slow to finish within that is run once more, unless it acts on
        a window (a second press could be a second answer)."""
        scenario = self._scenario
        scenario.start()
        command = ["wine", str(scenario.bench.windriver), *args]
        ceiling = wait + HANG
        tries = 1 if args[0] in self.ACTIONS else 2
        started = time.monotonic()
        for attempt in range(1, tries + 1):
            try:
                result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                        env=scenario.env, timeout=ceiling)
                break
            except subprocess.TimeoutExpired:
                scenario.log(f"windriver {' '.join(args)}: no end after {ceiling:.0f} s "
                             f"(try {attempt} of {tries})")
                if attempt == tries:
                    raise BenchError(
                        f"scenario {scenario.name}: windriver {' '.join(args)} did not end; "
                        f"waited {time.monotonic() - started:.1f} s over {tries} "
                        f"tr{'ies' if tries > 1 else 'y'}") from None
        scenario.log(f"windriver {' '.join(args)}: exit {result.returncode} after "
                     f"{time.monotonic() - started:.2f} s")
        lines = [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()
                 if line.startswith("{")]
        if check and result.returncode != 0:
            raise BenchError(f"scenario {scenario.name}: windriver {' '.join(args)}: exit "
                             f"{result.returncode}: "
                             f"{result.stderr.decode('utf-8', 'replace').strip()}")
        return lines

    def _filter(self, image=None, cls=None, caption=None, text=None, has_control=None,
                hwnd=None, visible=False) -> list[str]:
        # By default: the program the scenario last started as the updater.
        args = ["--image", image or self._scenario.updater_image]
        for option, value in (("--class", cls), ("--caption", caption), ("--text", text),
                              ("--has-control", has_control), ("--hwnd", hwnd)):
            if value is not None:
                args += [option, str(value)]
        if visible:
            args.append("--visible")
        return args

    def _target(self, window: Window | None, filters: dict) -> list[str]:
        if window is not None:
            return ["--image", "*", "--hwnd", str(window.hwnd)]
        return self._filter(**filters)

    def windows(self, **filters) -> list[Window]:
        return [Window.from_json(item) for item in self.run("list", *self._filter(**filters))]

    def wait(self, timeout: float = HANG, **filters) -> Window:
        """The first window that matches, once there is one."""
        started = time.monotonic()
        lines = self.run("wait", *self._filter(**filters), "--timeout", str(int(timeout * 1000)),
                         check=False, wait=timeout)
        if not lines:
            raise BenchError(f"scenario {self._scenario.name}: no window matching {filters} "
                             f"within {time.monotonic() - started:.1f} s; "
                             f"windows: {self._scenario.describe_windows()}")
        return Window.from_json(lines[0])

    def wait_gone(self, timeout: float = HANG, window: Window | None = None,
                  **filters) -> None:
        started = time.monotonic()
        lines = self.run("wait-gone", *self._target(window, filters),
                         "--timeout", str(int(timeout * 1000)), check=False, wait=timeout)
        if lines:
            raise BenchError(f"scenario {self._scenario.name}: window still there after "
                             f"{time.monotonic() - started:.1f} s: {lines[0]}")

    def wait_foreground(self, window: Window) -> Window:
        """The window once it is the active one: real key presses and clicks reach it."""
        return wait_until(lambda: next((w for w in self.windows(image="*", hwnd=window.hwnd)
                                        if w.visible and w.foreground), None),
                          f"scenario {self._scenario.name}: window {window.caption!r} in front",
                          describe=lambda: f"windows: {self._scenario.describe_windows()}")

    def press(self, window: Window | None = None, id: int | None = None,
              label: str | None = None, via: str = "click", **filters) -> dict:
        args = ["press", *self._target(window, filters), "--via", via]
        args += ["--id", str(id)] if id is not None else ["--label", label]
        return self.run(*args)[0]

    def close(self, window: Window | None = None, **filters) -> None:
        self.run("close", *self._target(window, filters))

    def send_message(self, window: Window | None = None, registered: str | None = None,
                     message: int | None = None, wparam: int = 0, lparam: int = 0,
                     control: int | None = None, **filters) -> dict:
        args = ["send-message", *self._target(window, filters),
                "--wparam", str(wparam), "--lparam", str(lparam)]
        args += ["--registered", registered] if registered else ["--message", str(message)]
        if control is not None:
            args += ["--control", str(control)]
        return self.run(*args)[0]

    def pixels(self, window: Window | None = None, control: int | None = None,
               y: int | None = None, all_rows: bool = False, **filters) -> PixelRows:
        args = ["pixels", *self._target(window, filters)]
        if control is not None:
            args += ["--control", str(control)]
        if all_rows:
            args.append("--all-rows")
        elif y is not None:
            args += ["--y", str(y)]
        item = self.run(*args)[0]
        return PixelRows(rect=tuple(item["rect"]), width=item["width"], height=item["height"],
                         rows={row["y"]: parse_runs(row["runs"]) for row in item["rows"]})

    # What a Win32 program sees of the machine.
    def sysinfo(self) -> dict:
        return self.run("sysinfo")[0]

    def drives(self) -> dict[str, dict]:
        return {item["root"][0]: item for item in self.run("drives")}

    def processes(self) -> list[str]:
        return [item["image"] for item in self.run("processes")]

    def mutex(self, name: str) -> str:
        return self.run("mutex", name)[0]["state"]

    def version(self, windows_path: str) -> str | None:
        return self.run("version", windows_path)[0]["product_version"]

    def set_key_dacl(self, key: str, sddl: str) -> dict:
        return self.run("set-key-dacl", key, sddl)[0]

    def define_drive(self, letter: str, kind: str, unix_dir: Path) -> dict:
        return self.run("define-drive", letter, kind, str(unix_dir))[0]
