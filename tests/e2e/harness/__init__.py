"""The end-to-end harness: runs the real updater.exe under Wine and Xvfb, as a player would.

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

The modules, each a part of the machine: errors (the bench's failure, wait ceilings), paths,
product (the updater's exit codes, names, ids), locales, registry, host (locks, mounts,
processes on the Linux side), display (Xvfb), shared (what a test process shares: the
template prefix, the catalogue), prefix (a scenario's prefix over the template), windows
(what the driver reports, screen pixels), driver (windriver.exe), drives (volumes, CD-ROM
drives), stand_ins (benchproc.exe), updater_run (one run of the updater), scenario, warm_up.
"""

from .driver import Driver
from .drives import CdDrive, Volume
from .errors import HANG, LONG_HANG, BenchError, wait_until
from .host import remove_tree, unmount_all_under, wine_processes_of
from .locales import LOCALES, Locale
from .paths import BENCH_BIN, BUILD, E2E_DIR, REPO, WIN32_BUILD
from .product import (DEFAULT_INSTALL, DEFAULT_UPDATER, EXIT_FAILED, EXIT_OK, GAME_KEY,
                      GAME_MUTEX, IDCANCEL, IDOK, MESSAGE_BOX_TEXT_ID, MiB, resource_ids)
from .registry import READ_ONLY_DACL, REG_BINARY, REG_DWORD, REG_SZ, RegValue
from .scenario import Scenario
from .shared import Bench
from .stand_ins import BenchProcess
from .updater_run import BoxSeen, Outcome, PromptSeen, UpdaterRun
from .warm_up import warm_up
from .windows import WS_VISIBLE, Control, Image, PixelRows, Window

__all__ = [
    "BENCH_BIN", "BUILD", "DEFAULT_INSTALL", "DEFAULT_UPDATER", "E2E_DIR", "EXIT_FAILED",
    "EXIT_OK", "GAME_KEY", "GAME_MUTEX", "HANG", "IDCANCEL", "IDOK", "LOCALES", "LONG_HANG",
    "MESSAGE_BOX_TEXT_ID", "READ_ONLY_DACL", "REG_BINARY", "REG_DWORD", "REG_SZ", "REPO",
    "WIN32_BUILD", "WS_VISIBLE", "Bench", "BenchError", "BenchProcess", "BoxSeen", "CdDrive",
    "Control", "Driver", "Image", "Locale", "MiB", "Outcome", "PixelRows", "PromptSeen",
    "RegValue", "Scenario", "UpdaterRun", "Volume", "Window", "remove_tree", "resource_ids",
    "unmount_all_under", "wait_until", "warm_up", "wine_processes_of",
]
