"""The run log the real updater leaves in the player's temporary folder, tilv2update.log, read
as a support team reads it: which installation the run found, which build, each check and its
result, the disc restore, the patch file by file, the outcome and the path of a failure.

The log is UTF-8 with a time stamp (seconds since the start) at the head of every line; the
helpers here drop the stamps and compare what follows. Every scenario also checks what the
player saw and the exit code, which the log must never change: where no log can be written,
the run is the same.
"""

from __future__ import annotations

import re
import shutil
from pathlib import Path

import pytest

import patch_fixtures as fixtures
from harness import DEFAULT_INSTALL, EXIT_FAILED, EXIT_OK, WIN32_BUILD, MiB
from game_builds import edited, game_data

LOG_NAME = "tilv2update.log"
SIGNATURE = b"The Tilv 2 Updater run log\r\n"
PLAYER_TEMP = r"C:\PlayerTemp"  # TEMP and TMP where a scenario plants something at the name
SHIPPED_AT = r"C:\Downloads\TheTilv2Update.exe"
GAME_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\VORNAK GAMES\The Tilv 2"
DVD_REGION = "52190"
STAMP = re.compile(r" *\d+\.\d{3} ")
KiB = 1 << 10


def log_lines(path: Path) -> list[str]:
    """The log's lines without their time stamps: the signature line first, then lines that
    each carry a stamp, every one ended by CR LF."""
    data = path.read_bytes()
    assert data.startswith(SIGNATURE), data[:80]
    assert data.endswith(b"\r\n"), data[-80:]
    lines = []
    for raw in data[len(SIGNATURE):].decode("utf-8").split("\r\n")[:-1]:
        stamp = STAMP.match(raw)
        assert stamp, f"a line without its time stamp: {raw!r}"
        lines.append(raw[stamp.end():])
    return lines


def default_log(scenario) -> Path:
    """Where the log lies: the temporary folder as the player's programs see it."""
    temp = scenario.driver.sysinfo()["temp"]
    return scenario.unix_path(temp.rstrip("\\")) / LOG_NAME


def assert_in_order(lines: list[str], expected: list[str]) -> None:
    """Each expected entry begins a line of the log, in this order (others may lie between)."""
    at = 0
    for entry in expected:
        found = next((i for i in range(at, len(lines)) if lines[i].startswith(entry)), None)
        assert found is not None, f"{entry!r} not found after line {at} in:\n" + "\n".join(lines)
        at = found + 1


def header(updater: str = r"C:\Update\updater.exe", silent: bool = False) -> list[str]:
    return ["run of ", f"updater: {updater}", "system: Windows ",
            r"mutex Global\The Tilv 2: taken",
            f"switches: -noadmincheck no, -silent {'yes' if silent else 'no'}",
            "language: 0x0409 (catalogue column 0), ANSI code page 1252",
            "AutoPlay refusal message 0x"]


# ---- the checks: every way out before the patch ---------------------------------------------

def game_running(scenario):
    scenario.install(game="v900")
    scenario.start_process("Tilv2.exe")


def low_disk_space(scenario):
    scenario.volume("D", free_bytes=199 * MiB)
    scenario.install(game="v1021", path=r"D:\Games\The Tilv 2")


CHECKS = [
    # (name, setup, switches, message shown or None, exit code, the log after its header)
    ("game running", game_running, (), "MsgGameRunning", EXIT_FAILED,
     ["check game not running: failed, Tilv2.exe is running", "message shown: MsgGameRunning",
      "end: failed, exit code -1"]),
    ("no game key, silent", lambda s: s.no_game_key(), ("-silent",), None, EXIT_FAILED,
     ["check game not running: passed", "check companion tool not running: passed",
      f"check game installed: failed, no readable value Install Dir in {GAME_KEY}",
      "message shown: MsgNotInstalled (silent: no box)", "end: failed, exit code -1"]),
    ("no game executable", lambda s: s.install(game=None), (), "MsgNotInstalled", EXIT_FAILED,
     [f"check game installed: passed, install directory {DEFAULT_INSTALL}", "check rights: passed",
      f"check edition: passed, region code {DVD_REGION}, DVD edition",
      f"check version: failed, no ProductVersion readable from {DEFAULT_INSTALL}\\TLBin\\tilv2.exe",
      "message shown: MsgNotInstalled", "end: failed, exit code -1"]),
    ("read-only game key", lambda s: (s.install(), s.read_only_game_key()), (), "MsgNeedAdmin",
     EXIT_FAILED,
     [f"check rights: failed, {GAME_KEY} cannot be opened for writing",
      "message shown: MsgNeedAdmin", "end: failed, exit code -1"]),
    ("up to date", lambda s: s.install(game="v1022"), (), "MsgUpToDate", EXIT_OK,
     ["check rights: passed",
      f"check version: passed, {DEFAULT_INSTALL}\\TLBin\\tilv2.exe has ProductVersion 1.0.0.1022,"
      " build 1022", "check not yet up to date: build 1022 is up to date (1022 or later)",
      "message shown: MsgUpToDate", "end: done, exit code 0"]),
    ("low disk space", low_disk_space, (), "MsgLowDiskSpace", EXIT_FAILED,
     ["check not yet up to date: passed, no disc restore needed",
      r"check free space: failed, 199 MiB free on the volume of D:\Games\The Tilv 2, 200 needed",
      "message shown: MsgLowDiskSpace", "end: failed, exit code -1"]),
]


@pytest.mark.parametrize("name,setup,switches,message,exit_code,expected", CHECKS,
                         ids=[case[0] for case in CHECKS])
def test_the_log_names_each_check_and_how_the_run_ended(scenario, name, setup, switches,
                                                        message, exit_code, expected):
    setup(scenario)
    outcome = scenario.run_updater(*switches).finish()
    assert outcome.texts == ([scenario.text(message)] if message else [])
    assert outcome.exit_code == exit_code
    lines = log_lines(default_log(scenario))
    assert_in_order(lines, header(silent="-silent" in switches) + expected)
    assert lines[-1] == expected[-1]


def test_the_log_follows_the_disc_restore(scenario):
    """No disc at first: the prompt is shown, the player gives up."""
    scenario.install(game="v900")
    scenario.cdrom("E")
    outcome = scenario.run_updater().finish(prompt="cancel")
    assert len(outcome.prompts) == 1 and outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    assert_in_order(log_lines(default_log(scenario)), [
        "check not yet up to date: passed, the disc restore is needed first",
        "check free space: passed", "status dialog: shown",
        "disc restore: no CD-ROM drive holds a disc labelled Tilv2, asking for it",
        "disc restore: the player gave up", "end: no disc, exit code -1"])


def test_the_log_names_a_restored_file(scenario):
    scenario.install(game="v900")
    scenario.cdrom("E", label="Tilv2", files={r"TLData\Res\Objects\objects.package": b"disc\n"})
    scenario.run_updater().finish()
    destination = DEFAULT_INSTALL + r"\TLData\Res\Objects\objects.package"
    assert_in_order(log_lines(default_log(scenario)), [
        "disc restore: the disc labelled Tilv2 is in E:\\",
        f"disc restore: {destination} restored from E:\\TLData\\Res\\Objects\\objects.package",
        "patch: calling the library for "])


# ---- the patch: success and failure through the real library --------------------------------

def builds(bench) -> tuple[dict, dict]:
    engine = game_data(51, 256 * KiB)
    old = {"TLBin/tilv2.exe": bench.game("v933").read_bytes(), "TLBin/engine.dll": engine,
           "readme.txt": b"The Tilv 2\r\n"}
    new = dict(old)
    new.update({"TLBin/tilv2.exe": bench.game("v1022").read_bytes(),
                "TLBin/engine.dll": edited(engine, 52, 8),
                "TLData/Res/Levels/expansion_01.lvl": game_data(53, 64 * KiB)})
    return old, new


@pytest.fixture(scope="module")
def release(bench, tmp_path_factory):
    made = fixtures.make_release(tmp_path_factory.mktemp("release-run-log"),
                                 WIN32_BUILD / "updater.exe", *builds(bench))
    yield made
    shutil.rmtree(made.shipped.parent, ignore_errors=True)


def install(scenario, release, path: str = DEFAULT_INSTALL) -> Path:
    root = scenario.unix_path(path)
    shutil.copytree(release.old, root)
    scenario.game_key(install_dir=path, region=DVD_REGION)
    return root


def test_a_successful_update_and_the_next_run_replacing_its_log(scenario, release):
    # A Japanese player: the install directory reaches the log from code page 932 as UTF-8.
    scenario.locale = "ja_JP"
    path = r"C:\ゲーム\ソフト\The Tilv 2"
    install(scenario, release, path)
    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    log = default_log(scenario)
    lines = log_lines(log)
    assert_in_order(lines, [
        f"updater: {SHIPPED_AT}", "language: 0x0411 (catalogue column ",
        f"check game installed: passed, install directory {path}",
        f"check version: passed, {path}\\TLBin\\tilv2.exe has ProductVersion 1.0.0.933, build 933",
        "check free space: passed", "status dialog: shown",
        f"patch: calling the library for {path}",
        "patch: the library has started",
        "patch: the patch data and the installation are verified; changes begin"])
    assert any(line.startswith("language: ") and ", ANSI code page 932," in line
               for line in lines)
    files = [line.split(": ", 2)[2] for line in lines
             if re.match(r"patch: file \d+ at \d+%: ", line)]
    assert sorted(files) == [r"TLBin\engine.dll", r"TLBin\tilv2.exe",
                             r"TLData\Res\Levels\expansion_01.lvl"]
    assert_in_order(lines, ["patch: 3 file(s) worked on, progress 100%",
                            r"patch: last file: TLBin\tilv2.exe", "patch: result 0 (applied)",
                            "message shown: MsgSuccess", "end: updated, exit code 0"])
    assert not any("failure" in line for line in lines)

    # The next run finds the game up to date and replaces the log with its own.
    again = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert again.texts == [scenario.text("MsgUpToDate")]
    lines = log_lines(log)
    assert lines[-1] == "end: done, exit code 0"
    assert "check not yet up to date: build 1022 is up to date (1022 or later)" in lines
    assert not any(line.startswith("patch:") for line in lines)


def flip_middle_byte(root: Path) -> None:
    target = root / "TLBin/engine.dll"
    data = bytearray(target.read_bytes())
    data[len(data) // 2] ^= 0x01
    target.write_bytes(bytes(data))


@pytest.mark.parametrize("break_it", ["held open by another program", "changed by hand"])
def test_a_failed_update_names_the_file(scenario, release, break_it):
    root = install(scenario, release)
    if break_it == "changed by hand":
        flip_middle_byte(root)
    else:
        scenario.hold_file(DEFAULT_INSTALL + r"\TLBin\engine.dll", share="none")
    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    lines = log_lines(default_log(scenario))
    assert_in_order(lines, [
        f"check game installed: passed, install directory {DEFAULT_INSTALL}",
        "check version: passed", f"patch: calling the library for {DEFAULT_INSTALL}",
        "patch: the library failed at ", "patch: failure: ", "patch: the library is asked to stop",
        "patch: result ", "end: the patch failed, exit code -1"])
    failure = next(line for line in lines if line.startswith("patch: failure: "))
    assert "TLBin/engine.dll" in failure, failure


# ---- what the library reports, at the log's bounds (the scripted test library) --------------

def test_the_library_reports_reach_the_log_bounded(scenario, monkeypatch):
    """A library that works on 1,005 files, warns, and fails with a text longer than a line
    that holds a line feed: 1,000 files are named, the rest counted, the last one named at
    the end; the failure stays one line, cut."""
    from test_patch_loader import SCRIPTED_UPDATER, Library, prepare
    prepare(scenario)
    files = 1005
    steps = ["call 12", "call 19"]
    for number in range(1, files + 1):
        steps += ["call 8", f"call 5 u32 {number * 32}", f"call 7 text file{number:04}.dat"]
    failure = b"cannot write TLBin/engine.dll:\nthe volume is full " + b"x" * 2000
    steps += ["call 4 text some backups stay", f"call 13 hex {failure.hex()}", "return 7"]
    Library(scenario, monkeypatch, "\n".join(steps) + "\n")
    outcome = scenario.run_updater("-silent", exe=SCRIPTED_UPDATER,
                                   location=r"C:\Update\updater.exe").finish()
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    log = scenario.unix_path(r"C:\BenchTemp") / LOG_NAME  # prepare() sets TEMP there
    lines = log_lines(log)
    named = [line for line in lines if re.match(r"patch: file \d+ at \d+%: ", line)]
    assert len(named) == 1000
    assert named[0] == "patch: file 1 at 0%: file0001.dat"
    assert named[-1] == f"patch: file 1000 at {999 * 32 * 100 // 32768}%: file1000.dat"
    assert_in_order(lines, [
        "patch: the library has started", "patch: the patch data and the installation are "
        "verified; changes begin", "patch: file 1000 at ",
        "patch: further files are counted, not named",
        "patch: warning 4 from the library, MsgUpdateError not shown (silent)",
        "patch: warning: some backups stay",
        "patch: the library failed at 98%, MsgUpdateError not shown (silent)",
        "patch: failure: cannot write TLBin/engine.dll:?the volume is full xxx",
        "patch: the library is asked to stop", "patch: 1005 file(s) worked on, progress 98%",
        "patch: last file: file1005.dat", "patch: result 7 (failed)",
        "end: the patch failed, exit code -1"])
    cut = next(line for line in lines if line.startswith("patch: failure: "))
    assert cut.endswith("x...")
    # The stamp, the label and the text share one line's 512 units.
    raw = next(line for line in log.read_bytes().split(b"\r\n") if b"patch: failure: " in line)
    assert len(raw.decode("utf-8")) == 512 + 3


def test_an_updater_without_its_library_says_so(scenario, monkeypatch):
    from test_patch_loader import NOLIB_UPDATER, Library, prepare
    prepare(scenario)
    Library(scenario, monkeypatch, "call 12\nreturn 0\n")
    outcome = scenario.run_updater(exe=NOLIB_UPDATER, location=r"C:\Update\updater.exe").finish()
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    lines = log_lines(scenario.unix_path(r"C:\BenchTemp") / LOG_NAME)
    assert_in_order(lines, [
        "patch: calling the library for ", "patch: the updater carries no patch library",
        "patch: 0 file(s) worked on, progress 0%",
        "patch: result 32770 (the library was not unpacked or loaded, or did not run)",
        "end: the patch failed, exit code -1"])


# ---- something planted at the log's name ----------------------------------------------------

def player_temp(scenario) -> Path:
    temp = scenario.unix_path(PLAYER_TEMP)
    temp.mkdir(parents=True, exist_ok=True)
    scenario.registry(r"HKCU\Environment", TEMP=PLAYER_TEMP, TMP=PLAYER_TEMP)
    return temp


def test_a_link_planted_at_the_name_is_not_written_through(scenario):
    """A link to another file of the player's, and a link to a file not there yet: neither
    target is written, deleted or made, and the run is the same. (Wine follows a link to a
    file even when asked not to, so the updater cannot tell it from its earlier log by the
    link itself: it takes over only a file that begins as its own log does, and there is no
    log this time.)"""
    temp = player_temp(scenario)
    victim = scenario.write_file(r"C:\Player files\notes.txt", b"my own notes\r\n")
    missing = scenario.unix_path(r"C:\Player files\made by the updater.txt")
    scenario.install(game="v1022")
    for target in (victim, missing):
        log = temp / LOG_NAME
        log.unlink(missing_ok=True)
        log.symlink_to(target)
        outcome = scenario.run_updater().finish()
        assert outcome.texts == [scenario.text("MsgUpToDate")]
        assert outcome.exit_code == EXIT_OK
        assert victim.read_bytes() == b"my own notes\r\n"
        assert not missing.exists()
        assert log.is_symlink()


def folder_at_the_name(scenario) -> Path:
    temp = player_temp(scenario)
    (temp / LOG_NAME).mkdir()
    return temp


def full_volume(scenario) -> Path:
    """TEMP on a volume with no room left: the log is created, its first line cannot be
    written."""
    volume = scenario.volume("T", free_bytes=0)
    scenario.registry(r"HKCU\Environment", TEMP="T:\\", TMP="T:\\")
    return volume.mount


@pytest.mark.parametrize("plant", [folder_at_the_name, full_volume],
                         ids=["a folder at the name", "a full volume"])
def test_where_no_log_can_be_written_the_run_is_the_same(scenario, plant):
    """The player meets exactly what a run with a log shows."""
    temp = plant(scenario)
    scenario.volume("D", free_bytes=199 * MiB)
    scenario.install(game="v1021", path=r"D:\Games\The Tilv 2")
    outcome = scenario.run_updater().finish()
    assert outcome.texts == [scenario.text("MsgLowDiskSpace")]
    assert outcome.exit_code == EXIT_FAILED
    log = temp / LOG_NAME
    if log.is_dir():
        assert list(log.iterdir()) == []
    else:
        assert log.read_bytes() == b""
