"""The end-to-end bench: runs the real updater.exe under Wine and Xvfb, as a player would.

A test gets a `Scenario` (the `scenario` fixture), describes the machine it wants, runs the
updater and looks at what it shows:

    def test_game_running(scenario):
        scenario.locale = "de_DE"
        scenario.install(game="v1021")                 # tree + registry key
        scenario.start_process("Tilv2.exe")            # a process of that name runs
        outcome = scenario.run_updater().finish()      # answers every box like a player
        assert outcome.texts == [scenario.text("MsgGameRunning")]
        assert outcome.exit_code == EXIT_FAILED

Each scenario runs in its own copy of a template Wine prefix, with its own wineserver, under
build/e2e/runs/<test>/ (removed after a pass, kept after a failure together with a window
listing and a screenshot). Setup that Wine reads only when its server starts (registry values,
drive letters) is written into the copy before the first Wine process runs; everything else
can happen at any time. See README.md in this folder for the whole interface.
"""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import catalogue as catalogue_module

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TILV2_BUILD_DIR", REPO / "build"))
WIN32_BUILD = BUILD / "win32"
BENCH_BIN = WIN32_BUILD / "tests" / "bench"
E2E_DIR = BUILD / "e2e"
PREFIX_SCRIPT = REPO / "scripts" / "wine-prefix.sh"
CATALOGUE_SOURCE = REPO / "src" / "text" / "catalogue_texts.cpp"
RESOURCE_IDS_HEADER = REPO / "res" / "resource_ids.h"

EXIT_OK = 0
EXIT_FAILED = 255  # the updater's -1, as a Linux exit status

GAME_KEY = r"HKLM\SOFTWARE\VORNAK GAMES\The Tilv 2"
GAME_MUTEX = "Global\\The Tilv 2"
DEFAULT_INSTALL = r"C:\Games\The Tilv 2"
DEFAULT_UPDATER = r"C:\Update\updater.exe"
READ_ONLY_DACL = "D:P(A;;KR;;;WD)"
MiB = 1 << 20

# Control ids the scenarios look for.
MESSAGE_BOX_TEXT_ID = 0xFFFF  # the static text of a system message box
IDOK, IDCANCEL = 1, 2

REG_SZ, REG_BINARY, REG_DWORD = 1, 3, 4
WS_VISIBLE = 0x10000000

# Every wait of the bench is for a condition. Its ceiling only says when to give up: it is far
# above what the slowest machine the suite runs on (a loaded 2-core one, Wine cold) needs, so
# only a hang reaches it. A single driver call takes well under a second there.
HANG = 120.0       # a window, a process, a file or the end of an ordinary run
LONG_HANG = 600.0  # a run that copies or patches hundreds of megabytes


class BenchError(Exception):
    """The bench could not set up or observe what a test asked for."""


def resource_ids() -> dict[str, int]:
    """The updater's numeric resource and control ids, from the header its .rc and code share."""
    ids = {}
    for match in re.finditer(r"^\s*#define\s+(\w+)\s+(\d+)\s*$",
                             RESOURCE_IDS_HEADER.read_text(), re.M):
        ids[match.group(1)] = int(match.group(2))
    return ids


# ---- the player's language ------------------------------------------------------------------

@dataclass(frozen=True)
class Locale:
    name: str                 # glibc locale, e.g. "ja_JP" (always used with UTF-8)
    langid: int               # what GetUserDefaultLangID gives under it
    acp: int                  # the ANSI code page Wine takes from it
    column: int               # the catalogue column the updater should select
    # Font replacements the run adds for itself: a Thai Windows has Thai glyphs in its UI font
    # (Tahoma); here Tahoma is otherwise missing and falls back to a CJK font without them.
    fonts: tuple[tuple[str, str], ...] = ()


LOCALES = {loc.name: loc for loc in (
    Locale("en_US", 0x0409, 1252, 0),
    Locale("en_GB", 0x0809, 1252, 20),
    Locale("de_DE", 0x0407, 1252, 7),
    Locale("fr_FR", 0x040C, 1252, 6),
    Locale("ja_JP", 0x0411, 932, 10),
    Locale("ko_KR", 0x0412, 949, 11),
    Locale("zh_CN", 0x0804, 936, 15),
    Locale("zh_TW", 0x0404, 950, 19),
    Locale("th_TH", 0x041E, 874, 18, fonts=(("Tahoma", "Loma"),)),
    Locale("ru_RU", 0x0419, 1251, 0),  # a language the catalogue does not have: English
)}


# ---- registry values ------------------------------------------------------------------------

@dataclass(frozen=True)
class RegValue:
    type: int
    data: bytes

    @staticmethod
    def sz(text: str) -> "RegValue":
        """A REG_SZ value with its terminator, as an installer writes it."""
        return RegValue(REG_SZ, (text + "\0").encode("utf-16-le"))

    @staticmethod
    def sz_unterminated(text: str) -> "RegValue":
        """A REG_SZ value whose stored data has no terminating zero."""
        return RegValue(REG_SZ, text.encode("utf-16-le"))

    @staticmethod
    def raw(data: bytes, type: int = REG_BINARY) -> "RegValue":
        """Exact bytes, returned as they are by RegQueryValueExA (REG_BINARY by default)."""
        return RegValue(type, bytes(data))

    def wine_text(self) -> str:
        """The value in Wine's registry file format."""
        hex_bytes = ",".join(f"{b:02x}" for b in self.data)
        return f"hex:{hex_bytes}" if self.type == REG_BINARY else f"hex({self.type:x}):{hex_bytes}"


def _as_value(value) -> RegValue:
    return value if isinstance(value, RegValue) else RegValue.sz(str(value))


def _wine_key_name(path: str) -> str:
    return path.replace("\\", "\\\\")


def _wine_value_name(name: str) -> str:
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---- small process utilities -----------------------------------------------------------------

class _FileLock:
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


def _read_line(stream, timeout: float) -> str | None:
    """One line from a pipe, or None when nothing complete arrives in time."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode("utf-8", "replace").rstrip("\r\n")


def wait_until(condition, what: str, ceiling: float = HANG, poll: float = 0.05,
               describe=None):
    """Polls condition() until it returns something true and returns that. After ceiling
    seconds, fails saying what was awaited, how long, and (describe()) what there was."""
    started = time.monotonic()
    while True:
        result = condition()
        if result:
            return result
        waited = time.monotonic() - started
        if waited > ceiling:
            seen = f"; {describe()}" if describe else ""
            raise BenchError(f"{what}: not within {waited:.1f} s{seen}")
        time.sleep(poll)


def _end_with_parent() -> None:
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


def _safe_name(text: str) -> str:
    name = re.sub(r"[^A-Za-z0-9._-]+", "-", text).strip("-")
    if len(name) > 90:
        name = name[:80] + "-" + hashlib.sha1(text.encode()).hexdigest()[:8]
    return name


def _mounts_under(directory: Path) -> list[Path]:
    prefix = str(directory.resolve()) + "/"
    found = []
    with open("/proc/mounts") as mounts:
        for line in mounts:
            point = line.split()[1].replace("\\040", " ")
            if point.startswith(prefix):
                found.append(Path(point))
    return sorted(found, key=lambda p: len(str(p)), reverse=True)


def unmount_all_under(directory: Path) -> None:
    for point in _mounts_under(directory):
        if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], capture_output=True)


def remove_tree(directory: Path) -> None:
    """Removes a run directory, unmounting whatever is mounted inside it first."""
    if directory.exists():
        unmount_all_under(directory)
        shutil.rmtree(directory, ignore_errors=True)


# ---- shared by all scenarios: display, template prefix, locales ------------------------------

class Xvfb:
    """A private X display (1024x768x24); the server picks a free display number."""

    def __init__(self, log: Path):
        log.parent.mkdir(parents=True, exist_ok=True)
        read_end, write_end = os.pipe()
        self._log = open(log, "wb")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
            preexec_fn=_end_with_parent)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            line = _read_line(reader, HANG)
        if not line:
            self.process.kill()
            raise BenchError(f"Xvfb did not start (see {log})")
        self.display = f":{line.strip()}"

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self._log.close()


class Bench:
    """What all scenarios of one test process share."""

    def __init__(self, run_id: str, worker: str, display: str | None = None):
        """display: an X display to use (the demo shows the run on the user's screen); by
        default a private Xvfb is started."""
        self.run_id = run_id
        self.worker = worker
        self.work = E2E_DIR
        self.runs = E2E_DIR / "runs"
        self.screenshots = E2E_DIR / "screenshots"
        self.template = E2E_DIR / "template"
        self.locales = E2E_DIR / "locales"
        for directory in (self.runs, self.screenshots):
            directory.mkdir(parents=True, exist_ok=True)
        self._catalogue = None
        self._resource_ids = None
        self.xvfb = None if display else Xvfb(E2E_DIR / "logs" / f"xvfb-{worker}.log")
        self.display = display or self.xvfb.display

    def close(self) -> None:
        if self.xvfb:
            self.xvfb.stop()

    # Programs built by the win32 preset.
    @property
    def windriver(self) -> Path:
        return self._built(BENCH_BIN / "windriver.exe")

    @property
    def benchproc(self) -> Path:
        return self._built(BENCH_BIN / "benchproc.exe")

    @property
    def updater(self) -> Path:
        return self._built(WIN32_BUILD / "updater.exe")

    def game(self, variant: str) -> Path:
        manifest = self.game_variants()
        if variant not in manifest:
            raise BenchError(f"no game variant {variant!r}; known: {sorted(manifest)}")
        return self._built(BENCH_BIN / "game" / manifest[variant]["path"])

    def game_variants(self) -> dict:
        path = self._built(BENCH_BIN / "game" / "variants.json")
        return json.loads(path.read_text())

    @staticmethod
    def _built(path: Path) -> Path:
        if not path.exists():
            raise BenchError(f"{path} is missing: build the win32 preset first "
                             "(cmake --preset win32 && cmake --build --preset win32)")
        return path

    @property
    def resource_ids(self) -> dict[str, int]:
        if self._resource_ids is None:
            self._resource_ids = resource_ids()
        return self._resource_ids

    @property
    def catalogue(self) -> catalogue_module.Catalogue:
        if self._catalogue is None:
            self._catalogue = catalogue_module.load(CATALOGUE_SOURCE)
        return self._catalogue

    def prepare(self, fresh_template: bool) -> None:
        """Makes the glibc locales and the template prefix.

        The template is made by scripts/wine-prefix.sh and kept while that script and Wine are
        unchanged (fresh_template: made anew once in this run). Test runs of several
        engineers may share the build tree: the template is rebuilt only under an exclusive
        lock, which scenarios take shared while they copy it.
        """
        with _FileLock(self.work / ".locales.lock"):
            self._make_locales()
        wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout
        script_hash = hashlib.sha256(PREFIX_SCRIPT.read_bytes() + wine.encode()).hexdigest()[:16]
        with _FileLock(self.template_lock):
            stamp = self.template / ".tilv2-template"
            have = stamp.read_text().split() if stamp.exists() else []
            current = (self.template / ".tilv2-ready").exists() and have[:1] == [script_hash]
            if current and (not fresh_template or have[1:] == [self.run_id]):
                return
            remove_tree(self.template)
            result = subprocess.run([str(PREFIX_SCRIPT), str(self.template)],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    env=_clean_env(), timeout=LONG_HANG)
            if result.returncode != 0:
                raise BenchError(f"wine-prefix.sh failed:\n{result.stdout}{result.stderr}")
            stamp.write_text(f"{script_hash} {self.run_id}")

    @property
    def template_lock(self) -> Path:
        return self.work / ".template.lock"

    def _make_locales(self) -> None:
        self.locales.mkdir(parents=True, exist_ok=True)
        jobs = []
        for name in LOCALES:
            target = self.locales / f"{name}.UTF-8"
            if (target / "LC_CTYPE").exists():
                continue
            jobs.append((target, subprocess.Popen(
                ["localedef", "-i", name, "-f", "UTF-8", str(target)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)))
        for target, job in jobs:
            output = job.communicate(timeout=HANG)[0]
            if not (target / "LC_CTYPE").exists():
                raise BenchError(f"localedef {target.name} failed: {output.decode()}")


def warm_up(run_id: str, fresh_template: bool) -> None:
    """What the first scenario of a cold machine would pay for, done once before the test
    processes start: the locales and the template prefix, and one Wine start with a desktop on
    an X display, which writes fontconfig's cache for Wine's 32-bit libraries, brings Wine's
    libraries into the page cache and has Xvfb compile its keymap. Without it every worker
    pays for these at the same moment in its first scenario."""
    shared = Bench(run_id, "warm-up")
    try:
        shared.prepare(fresh_template)
        scenario = Scenario(shared, "warm-up")
        try:
            scenario.driver.windows(image="*")
        finally:
            scenario.close(keep=False)
    finally:
        shared.close()


def _clean_env() -> dict:
    """The environment without anything that would change what Wine does."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WINE", "LC_", "LANG")) and k not in ("DISPLAY", "LOCPATH")}
    env["WINEDEBUG"] = "-all"
    return env


# ---- what the driver reports ----------------------------------------------------------------

@dataclass
class Control:
    hwnd: int
    id: int
    cls: str
    text: str
    style: int
    visible: bool
    enabled: bool
    rect: tuple[int, int, int, int]

    @property
    def center(self) -> tuple[int, int]:
        left, top, right, bottom = self.rect
        return (left + right) // 2, (top + bottom) // 2


@dataclass
class Window:
    hwnd: int
    pid: int
    image: str
    cls: str
    caption: str
    owner: int
    style: int
    visible: bool
    enabled: bool
    foreground: bool
    rect: tuple[int, int, int, int]
    controls: list[Control]

    @staticmethod
    def from_json(item: dict) -> "Window":
        return Window(
            hwnd=int(item["hwnd"], 16), pid=item["pid"], image=item["image"], cls=item["class"],
            caption=item["caption"], owner=int(item["owner"], 16), style=int(item["style"], 16),
            visible=item["visible"], enabled=item["enabled"], foreground=item["foreground"],
            rect=tuple(item["rect"]),
            controls=[Control(hwnd=int(c["hwnd"], 16), id=c["id"], cls=c["class"], text=c["text"],
                              style=int(c["style"], 16), visible=c["visible"],
                              enabled=c["enabled"], rect=tuple(c["rect"]))
                      for c in item["controls"]])

    def control(self, control_id: int) -> Control:
        for control in self.controls:
            if control.id == control_id:
                return control
        raise BenchError(f"window {self.cls!r} {self.caption!r} has no control {control_id}")

    def has_control(self, control_id: int) -> bool:
        return any(c.id == control_id for c in self.controls)

    @property
    def close_box(self) -> tuple[int, int]:
        """Where Wine's own frame (no window manager) draws the caption's close box: the
        top-right button, measured on this bench's screenshots."""
        left, top, right, bottom = self.rect
        return right - 13, top + 11

    @property
    def buttons(self) -> list[Control]:
        """The visible buttons (a message box being set up also holds the hidden ones of the
        kinds it does not use)."""
        return [c for c in self.controls
                if c.cls.lower() == "button" and c.style & WS_VISIBLE]

    @property
    def is_message_box(self) -> bool:
        return self.cls == "#32770" and self.has_control(MESSAGE_BOX_TEXT_ID)

    @property
    def message_text(self) -> str:
        return self.control(MESSAGE_BOX_TEXT_ID).text


@dataclass
class PixelRows:
    """Screen pixels of a client area, as runs of equal colour along rows."""
    rect: tuple[int, int, int, int]
    width: int
    height: int
    rows: dict[int, list[tuple[int, int]]]  # y -> [(0xRRGGBB, count), ...]

    def runs(self, y: int | None = None) -> list[tuple[int, int]]:
        return self.rows[self.height // 2 if y is None else y]


class Image:
    """A screenshot's pixels (read through ImageMagick), to measure what was on screen."""

    def __init__(self, path: Path):
        data = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], check=True,
                              capture_output=True, timeout=HANG).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not header:
            raise BenchError(f"cannot read {path}")
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self._pixels = data[header.end():]

    def pixel(self, x: int, y: int) -> int:
        at = (y * self.width + x) * 3
        r, g, b = self._pixels[at:at + 3]
        return (r << 16) | (g << 8) | b

    def runs(self, y: int, x0: int = 0, x1: int | None = None) -> list[tuple[int, int]]:
        """Runs of equal colour along row y, from x0 up to (not including) x1."""
        runs: list[tuple[int, int]] = []
        for x in range(x0, self.width if x1 is None else x1):
            colour = self.pixel(x, y)
            if runs and runs[-1][0] == colour:
                runs[-1] = (colour, runs[-1][1] + 1)
            else:
                runs.append((colour, 1))
        return runs


def parse_runs(text: str) -> list[tuple[int, int]]:
    runs = []
    for part in text.split(","):
        colour, count = part.split("*")
        runs.append((int(colour, 16), int(count)))
    return runs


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


# ---- drives ----------------------------------------------------------------------------------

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


# ---- processes -------------------------------------------------------------------------------

class BenchProcess:
    """A stand-in process (benchproc.exe) running under a chosen name."""

    def __init__(self, scenario: "Scenario", name: str, args: list[str]):
        self.name = name
        # A folder of its own: two names may differ only in letter case.
        folder = rf"C:\Bench\processes\{len(scenario._processes)}"
        directory = scenario.unix_path(folder)
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(scenario.bench.benchproc, directory / name)
        self.windows_path = rf"{folder}\{name}"
        self.stop_file = directory / "stop"
        self.process = subprocess.Popen(
            ["wine", self.windows_path, *args, "--stop-file", rf"{folder}\stop"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=scenario.env)
        line = _read_line(self.process.stdout, HANG)
        if not line or not json.loads(line).get("ready"):
            self.process.kill()
            raise BenchError(f"scenario {scenario.name}: {name} did not become ready "
                             f"(got {line!r})")
        self.ready = json.loads(line)

    def stop(self, timeout: float = HANG) -> None:
        self.stop_file.touch()
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---- the updater's run -----------------------------------------------------------------------

@dataclass
class BoxSeen:
    """A message box as the player saw it."""
    text: str
    caption: str
    buttons: list[tuple[int, str]]  # (id, label)
    owner_class: str
    owner_caption: str
    screenshot: Path | None = None


@dataclass
class PromptSeen:
    """The insert-disc prompt as the player saw it."""
    text: str
    caption: str
    buttons: list[tuple[int, str]]


@dataclass
class Outcome:
    exit_code: int
    boxes: list[BoxSeen] = field(default_factory=list)
    prompts: list[PromptSeen] = field(default_factory=list)

    @property
    def texts(self) -> list[str]:
        return [box.text for box in self.boxes]


class UpdaterRun:
    """One start of updater.exe; it runs in the background until it exits."""

    def __init__(self, scenario: "Scenario", windows_path: str, args: tuple[str, ...]):
        self._scenario = scenario
        self.windows_path = windows_path
        self.args = args
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(["wine", windows_path, *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=scenario.env)
        scenario._runs.append(self)

    @property
    def exit_code(self) -> int | None:
        return self.process.poll()

    def wait(self, timeout: float = HANG) -> int:
        """The exit code; fails, listing what is on screen, if the run does not end."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise BenchError(f"scenario {self._scenario.name}: the updater did not exit within "
                             f"{timeout:.0f} s; windows: "
                             f"{self._scenario.describe_windows()}") from None

    def message_box(self, timeout: float = HANG) -> Window:
        """Waits for a message box of the updater."""
        return self._scenario.driver.wait(timeout, cls="#32770", has_control=MESSAGE_BOX_TEXT_ID)

    def is_prompt(self, window: Window) -> bool:
        """Whether a window is the updater's insert-disc prompt."""
        ids = self._scenario.bench.resource_ids
        return (window.cls == "#32770" and window.has_control(ids["kInsertDiscTextItem"])
                and window.has_control(ids["kInsertDiscCancelItem"]))

    def wait_for_prompt(self, timeout: float = HANG) -> Window | None:
        """The insert-disc prompt once it is shown, or None if the run ends without one."""
        def shown():
            if self.process.poll() is not None:
                return "ended"
            return next((w for w in self._scenario.driver.windows()
                         if w.visible and self.is_prompt(w)), None)

        found = wait_until(shown, f"scenario {self._scenario.name}: a prompt or the end of the "
                                  "run", timeout, describe=self._scenario.describe_windows)
        return None if found == "ended" else found

    def finish(self, answer: str = "driver", timeout: float = HANG,
               screenshot: str | None = None, prompt: str = "cancel") -> Outcome:
        """Runs to the end, answering what the updater asks as a player would, and reports what
        was shown and the exit code.

        answer: how a message box is answered: "driver" (the driver presses OK), "key" (a real
        Return key press), "click" (a real mouse click on OK). prompt: how the insert-disc
        prompt is answered: "cancel" or "ok" (pressed by the driver). With screenshot, each box
        is photographed before it is answered, as <test>-<screenshot>-<n>.png.
        """
        driver = self._scenario.driver
        ids = self._scenario.bench.resource_ids
        outcome = Outcome(exit_code=-1)
        started = time.monotonic()
        while self.process.poll() is None:
            if time.monotonic() - started > timeout:
                raise BenchError(f"scenario {self._scenario.name}: the updater did not exit "
                                 f"within {timeout:.0f} s; boxes so far {outcome.texts}; "
                                 f"windows: {self._scenario.describe_windows()}")
            windows = driver.windows()
            asking = next((w for w in windows
                           if w.visible and (w.is_message_box or self.is_prompt(w))), None)
            if asking is None:
                time.sleep(0.05)
                continue
            if screenshot:
                time.sleep(0.2)  # let it finish painting
                number = len(outcome.boxes) + len(outcome.prompts) + 1
                shot = self._scenario.screenshot(f"{screenshot}-{number}", region=asking.rect)
            else:
                shot = None
            buttons = [(b.id, b.text) for b in asking.buttons]
            if asking.is_message_box:
                owner = next((w for w in windows if w.hwnd == asking.owner), None)
                outcome.boxes.append(BoxSeen(
                    text=asking.message_text, caption=asking.caption, buttons=buttons,
                    owner_class=owner.cls if owner else "",
                    owner_caption=owner.caption if owner else "", screenshot=shot))
                self.answer(asking, answer)
            else:
                outcome.prompts.append(PromptSeen(
                    text=asking.control(ids["kInsertDiscTextItem"]).text,
                    caption=asking.caption, buttons=buttons))
                item = ids["kInsertDiscCancelItem"] if prompt == "cancel" else ids["kInsertDiscOkItem"]
                driver.press(asking, id=item)
            driver.wait_gone(window=asking)
        outcome.exit_code = self.process.returncode
        return outcome

    def answer(self, box: Window, how: str = "driver") -> None:
        scenario = self._scenario
        if how in ("key", "click"):
            scenario.driver.wait_foreground(box)  # real input goes to the active window
        if how == "driver":
            scenario.driver.press(box, id=IDOK)
        elif how == "key":
            scenario.key("Return")
        elif how == "click":
            scenario.click(*box.control(IDOK).center)
        else:
            raise BenchError(f"unknown way to answer a box: {how}")

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# ---- the scenario ----------------------------------------------------------------------------

class Scenario:
    """One machine state, one Wine prefix and server, for one test."""

    def __init__(self, bench: Bench, name: str):
        self.bench = bench
        self.name = _safe_name(name)
        self.run_dir = bench.runs / self.name
        # Another test run in the same tree may be running this test too: one at a time.
        self._dir_lock = _FileLock(bench.runs / ".locks" / f"{self.name}.lock")
        self._dir_lock.__enter__()
        self._created = time.monotonic()
        # The template may be made anew only while no scenario uses it.
        self._template_lock = _FileLock(bench.template_lock, shared=True)
        try:
            remove_tree(self.run_dir)
            self.run_dir.mkdir(parents=True)
            self.prefix = self.run_dir / "prefix"
            self._template_lock.__enter__()
            self._layer_template()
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
        env = _clean_env()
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
                entry[name] = _as_value(value)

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
            entry[name] = _as_value(value)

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
        path = self.bench.screenshots / f"{self.name}-{_safe_name(label)}.png"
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
        # Whatever is left (everything, when not graceful) is killed by its process id, again
        # until nothing is left: a process may start another while the others are killed. A
        # killed server leaves its socket directory behind, which goes too.
        server_dirs = set()

        def kill_all() -> bool:
            pids = wine_processes_of(self.prefix)
            for pid in pids:
                with contextlib.suppress(OSError):
                    if b"wineserver" in Path(f"/proc/{pid}/cmdline").read_bytes():
                        server_dirs.add(Path(os.readlink(f"/proc/{pid}/cwd")))
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            return not pids

        wait_until(kill_all, f"scenario {self.name}: the end of every process of its prefix",
                   describe=lambda: f"left: {wine_processes_of(self.prefix)}")
        for directory in server_dirs:
            if directory.name.startswith("server-"):
                shutil.rmtree(directory, ignore_errors=True)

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
    def _layer_template(self) -> None:
        """The scenario's prefix: the template with a writable layer over it (an overlay
        mount: nothing is copied, and the template stays as it is), or a copy of it where
        mounting is not allowed."""
        changes, work = self.run_dir / "prefix-changes", self.run_dir / ".overlay-work"
        if os.geteuid() == 0:
            for directory in (changes, work, self.prefix):
                directory.mkdir()
            options = f"lowerdir={self.bench.template},upperdir={changes},workdir={work}"
            mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options,
                                      str(self.prefix)], capture_output=True)
            if mounted.returncode == 0:
                return
            self.log(f"overlay mount failed ({mounted.stderr.decode().strip()}); copying")
            for directory in (changes, work, self.prefix):
                directory.rmdir()
        subprocess.run(["cp", "-a", str(self.bench.template), str(self.prefix)], check=True)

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
        """Appends this scenario's keys to the copied hives; the server loads them at start."""
        drives = {f"{letter.lower()}:": RegValue.sz(kind)
                  for letter, kind in self._drive_types.items()}
        if drives:
            self._machine_values.setdefault(r"Software\Wine\Drives", {}).update(drives)
        fonts = {face: RegValue.sz(font) for face, font in self.language.fonts}
        if fonts:
            self._user_values.setdefault(r"Software\Wine\Fonts\Replacements", {}).update(fonts)
        for hive, keys in (("system.reg", self._machine_values), ("user.reg", self._user_values)):
            if not keys:
                continue
            with open(self.prefix / hive, "a", encoding="utf-8") as handle:
                for key, values in keys.items():
                    path = key[5:] if key.upper().startswith("HKLM\\") else key
                    handle.write(f"\n[{_wine_key_name(path)}] 0\n")
                    for name, value in values.items():
                        handle.write(f"{_wine_value_name(name)}={value.wine_text()}\n")
