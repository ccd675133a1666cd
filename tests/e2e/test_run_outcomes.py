"""Every way out of the update run, through the real updater.exe: the situation on the player's
machine, what the player is shown, and the exit code.

Three outcomes are observable before the disc restore and the patch library take over:
  Box(message, exit)  one message box with the catalogue text, then the run ends;
  Silent(exit)        the run ends on its own without any message box;
  PASSES              every check passed: the installed build needs the disc and no disc is
                      there, so the insert-disc prompt appears (it is shown in silent mode too).
"""

from __future__ import annotations

from dataclasses import dataclass

import pytest

from harness import DEFAULT_INSTALL, EXIT_FAILED, EXIT_OK, GAME_MUTEX, MiB, RegValue


@dataclass(frozen=True)
class Box:
    message: str
    exit_code: int


@dataclass(frozen=True)
class Silent:
    exit_code: int


PASSES = "passes every check"
NOT_INSTALLED = Box("MsgNotInstalled", EXIT_FAILED)


def long_windows_path(length: int, base: str = r"C:\Games") -> str:
    """A directory path of exactly `length` characters, in components of at most 100."""
    path = base
    while len(path) < length:
        room = length - len(path) - 1  # characters after the next backslash
        # Never leave a single character, which would make an empty last component.
        path += "\\" + "D" * (room if room <= 100 else min(100, room - 2))
    assert len(path) == length
    return path


def check_outcome(scenario, run, expected, answer="driver"):
    """Runs to the end and compares what the player met with the expected outcome."""
    if expected == PASSES:
        prompt = run.wait_for_prompt()
        assert prompt is not None, f"the run ended with {run.exit_code} before the disc prompt"
        run.kill()  # the disc restore itself is not part of these scenarios
        return
    outcome = run.finish(answer=answer)
    assert outcome.prompts == [], "the insert-disc prompt appeared"
    if isinstance(expected, Box):
        assert outcome.texts == [scenario.text(expected.message)]
        box = outcome.boxes[0]
        # A plain box: empty caption, the system's OK button only, owned by the main window.
        assert box.caption == ""
        assert [button_id for button_id, _ in box.buttons] == [1]
        assert box.owner_class == "CustomPatchWClass"
    else:
        assert outcome.texts == []
    assert outcome.exit_code == expected.exit_code


# ---- the situations ---------------------------------------------------------------------------
# Each setup gets the scenario and builds the machine; the default is a DVD installation of
# build 900 (it needs the disc, so a run that passes every check stops at the disc prompt).

def patchable(scenario):
    scenario.install(game="v900")


def game_running(name):
    def setup(scenario):
        scenario.install(game="v900")
        scenario.start_process(name)
    return setup


def companion_and_game(scenario):
    scenario.install(game="v900")
    scenario.start_process("Kemplo.exe")
    scenario.start_process("Tilv2.exe")


def key_absent(scenario):
    scenario.install(game="v900", key=False)


def read_only_key(game="v900"):
    def setup(scenario):
        scenario.install(game=game)
        scenario.read_only_game_key()
    return setup


def region(value):
    def setup(scenario):
        scenario.install(game="v900", region=value)
    return setup


def value_missing(name):
    def setup(scenario):
        scenario.install(game="v900")
        scenario.game_key(**{name: None})
    return setup


def install_dir(value, game="v900", path=DEFAULT_INSTALL):
    def setup(scenario):
        scenario.install(game=game, path=path, install_dir=value)
    return setup


def free_space(free_bytes, game="v900"):
    def setup(scenario):
        scenario.volume("D", free_bytes=free_bytes)
        scenario.install(game=game, path=r"D:\Games\The Tilv 2")
    return setup


def mutex_held(game):
    def setup(scenario):
        scenario.install(game=game)
        scenario.hold_mutex()
    return setup


def version(variant):
    def setup(scenario):
        scenario.install(game=variant)
    return setup


CASES = [
    # The game or its companion tool is running (substring match, any letter case).
    ("game-running-Tilv2", game_running("Tilv2.exe"), (), Box("MsgGameRunning", EXIT_FAILED)),
    ("game-running-OldTilv2", game_running("OldTilv2.exe"), (), Box("MsgGameRunning", EXIT_FAILED)),
    ("game-running-lowercase", game_running("tilv2.exe"), (), Box("MsgGameRunning", EXIT_FAILED)),
    ("game-running-uppercase", game_running("TILV2.EXE"), (), Box("MsgGameRunning", EXIT_FAILED)),
    ("companion-running", game_running("Kemplo.exe"), (), Box("MsgCompanionRunning", EXIT_FAILED)),
    ("game-and-companion", companion_and_game, (), Box("MsgGameRunning", EXIT_FAILED)),
    # Installation key and rights.
    ("key-absent", key_absent, (), NOT_INSTALLED),
    ("key-absent-noadmincheck", key_absent, ("-noadmincheck",), NOT_INSTALLED),
    ("install-dir-missing", value_missing("install_dir"), (), NOT_INSTALLED),
    ("read-only-key", read_only_key(), (), Box("MsgNeedAdmin", EXIT_FAILED)),
    ("read-only-key-noadmincheck", read_only_key(), ("-noadmincheck",), PASSES),
    ("read-only-key-NOADMINCHECK-up-to-date", read_only_key("v1022"), ("/x", "-NOADMINCHECK"),
     Box("MsgUpToDate", EXIT_OK)),
    # Region codes: exact, case-sensitive rows of either group.
    ("region-dvd", region("52190"), (), PASSES),
    ("region-cd", region("QPRA5519082"), (), PASSES),
    ("region-missing", value_missing("region"), (), NOT_INSTALLED),
    ("region-unknown", region("99999"), (), NOT_INSTALLED),
    ("region-case-differs", region("qp31170958dvd"), (), NOT_INSTALLED),
    ("region-trailing-blank", region("52190 "), (), NOT_INSTALLED),
    ("region-empty", region(""), (), NOT_INSTALLED),
    # A value without a terminator: a short one is read as the text it holds; one that fills
    # the 256-byte buffer is refused (the implementation's choice, documented in probes.cpp).
    ("region-raw-unterminated", region(RegValue.raw(b"52347")), (), PASSES),
    ("region-raw-fills-buffer", region(RegValue.raw(b"5" * 256)), (), NOT_INSTALLED),
    ("region-raw-longer-than-buffer", region(RegValue.raw(b"5" * 300)), (), NOT_INSTALLED),
    # Install Dir: one trailing backslash is removed; a value filling all 260 bytes without
    # a terminator is refused.
    ("install-dir-trailing-backslash", install_dir(DEFAULT_INSTALL + "\\"), (), PASSES),
    ("install-dir-raw-260-unterminated", install_dir(RegValue.raw(b"C" * 260)), (),
     NOT_INSTALLED),
    ("install-dir-elsewhere", install_dir(r"C:\Elsewhere"), (), NOT_INSTALLED),
    # Long install directories: 243 characters leave room for \TLBin\tilv2.exe in 259; 244 and
    # 250 do not, and the version probe refuses them (the implementation's choice).
    ("install-dir-243", lambda s: s.install(game="v900", path=long_windows_path(243)), (), PASSES),
    ("install-dir-244", lambda s: s.install(game="v900", path=long_windows_path(244)), (),
     NOT_INSTALLED),
    ("install-dir-250", lambda s: s.install(game="v900", path=long_windows_path(250)), (),
     NOT_INSTALLED),
    # Free space on the install volume: compared in whole MiB against 200.
    ("free-200MiB", free_space(200 * MiB), (), PASSES),
    ("free-199MiB", free_space(199 * MiB), (), Box("MsgLowDiskSpace", EXIT_FAILED)),
    ("free-199MiB-up-to-date", free_space(199 * MiB, game="v1022"), (), Box("MsgUpToDate", EXIT_OK)),
    # The mutex held elsewhere changes nothing.
    ("mutex-held-up-to-date", mutex_held("v1022"), (), Box("MsgUpToDate", EXIT_OK)),
    ("mutex-held-passes", mutex_held("v900"), (), PASSES),
]


@pytest.mark.parametrize("setup,args,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_way_out(scenario, setup, args, expected):
    setup(scenario)
    check_outcome(scenario, scenario.run_updater(*args), expected)


# ---- the installed build decides the road ----------------------------------------------------

VERSION_CASES = [
    ("v900", "disc"),
    ("v932", "disc"),
    ("v933", "patch"),
    ("v1021", "patch"),
    ("v1022-commas", "disc"),  # "1, 0, 0, 1022" parses as build 0
]


@pytest.mark.parametrize("variant,road", VERSION_CASES, ids=[c[0] for c in VERSION_CASES])
def test_build_decides_disc_restore(scenario, variant, road):
    """Build 932 or lower asks for the disc; 933 to 1021 go straight to the patch. Silent mode,
    so the patch road ends without a box; this build carries no patch data, so it fails."""
    scenario.install(game=variant)
    run = scenario.run_updater("-silent")
    prompt = run.wait_for_prompt()
    if road == "disc":
        assert prompt is not None, f"the run ended with {run.exit_code} without asking for the disc"
        run.kill()
    else:
        assert prompt is None
        assert run.wait() == EXIT_FAILED


@pytest.mark.parametrize("variant,expected", [
    ("v1022", Box("MsgUpToDate", EXIT_OK)),
    ("no-version", NOT_INSTALLED),
    # 600 characters do not fit the 512-byte buffer: refused, not cut (implementation's choice).
    ("long-version", NOT_INSTALLED),
], ids=["v1022", "no-version-resource", "600-character-version"])
def test_build_ends_the_run(scenario, variant, expected):
    scenario.install(game=variant)
    check_outcome(scenario, scenario.run_updater(), expected)


@pytest.mark.parametrize("region_code,message", [
    ("52190", "MsgInsertDvd"), ("HTY-6625DVD", "MsgInsertDvd"),
    ("52347", "MsgInsertCd4"), ("HTY-6625", "MsgInsertCd4"), ("52347UJ", "MsgInsertCd4"),
])
def test_region_decides_the_disc_asked_for(scenario, region_code, message):
    scenario.install(game="v900", region=region_code)
    outcome = scenario.run_updater().finish(prompt="cancel")
    assert [p.text for p in outcome.prompts] == [scenario.text(message)]
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED


# ---- silent mode -------------------------------------------------------------------------------

SILENT_SWITCHES = [("-silent",), ("/q", "-SILENT"), ("-silently",), ("-noadmincheck", "-Silent")]
SILENT_SITUATIONS = [
    ("game-running", game_running("Tilv2.exe"), EXIT_FAILED),
    ("not-installed", key_absent, EXIT_FAILED),
    ("up-to-date", version("v1022"), EXIT_OK),
    ("low-disk-space", free_space(199 * MiB), EXIT_FAILED),
]


@pytest.mark.parametrize("args", SILENT_SWITCHES, ids=[" ".join(a) for a in SILENT_SWITCHES])
@pytest.mark.parametrize("setup,exit_code", [s[1:] for s in SILENT_SITUATIONS],
                         ids=[s[0] for s in SILENT_SITUATIONS])
def test_silent_shows_no_box(scenario, setup, exit_code, args):
    setup(scenario)
    check_outcome(scenario, scenario.run_updater(*args), Silent(exit_code))


def test_silent_with_read_only_key_and_noadmincheck_after(scenario):
    read_only_key("v1022")(scenario)
    check_outcome(scenario, scenario.run_updater("-silent", "-noadmincheck"), Silent(EXIT_OK))


# ---- argument text longer than the 2048-byte search buffers -----------------------------------
# The switch search looks at the first 2047 bytes of the argument text (the implementation's
# choice): a switch within them counts, one beyond them does not; neither overruns.

@pytest.mark.parametrize("args,expected", [
    (("-silent", "x" * 2100), Silent(EXIT_FAILED)),
    (("x" * 2030, "-silent"), Silent(EXIT_FAILED)),       # ends at byte 2038
    (("x" * 2100, "-silent"), Box("MsgGameRunning", EXIT_FAILED)),
    (("x" * 5000, "-silent"), Box("MsgGameRunning", EXIT_FAILED)),
], ids=["switch-first", "switch-within-2047", "switch-beyond-2047", "5000-bytes"])
def test_long_argument_text(scenario, args, expected):
    game_running("Tilv2.exe")(scenario)
    check_outcome(scenario, scenario.run_updater(*args), expected)


# ---- the player's language -------------------------------------------------------------------

LANGUAGES = [
    # locale, how the player dismisses the box
    ("en_US", "driver"), ("en_GB", "key"), ("de_DE", "click"), ("ja_JP", "key"),
    ("zh_CN", "driver"), ("zh_TW", "click"), ("th_TH", "key"), ("ko_KR", "driver"),
    ("ru_RU", "driver"),  # not in the catalogue: English
]


@pytest.mark.parametrize("locale,answer", LANGUAGES, ids=[l[0] for l in LANGUAGES])
def test_messages_in_the_players_language(scenario, locale, answer):
    scenario.locale = locale
    scenario.install(game="v900")
    scenario.start_process("Tilv2.exe")
    outcome = scenario.run_updater().finish(answer=answer, screenshot="box")
    assert outcome.texts == [scenario.text("MsgGameRunning")]
    assert outcome.boxes[0].owner_caption == scenario.text("MsgTitle")
    if locale.startswith("en_"):
        # The box's button is the system's, not the catalogue's (which is "Ok" for en_GB).
        assert outcome.boxes[0].buttons == [(1, "OK")]
    assert outcome.exit_code == EXIT_FAILED


# ---- the main window ---------------------------------------------------------------------------

def test_main_window(scenario):
    """Titled in the player's language, centred on the desktop, answers QueryCancelAutoPlay."""
    scenario.locale = "de_DE"
    game_running("Tilv2.exe")(scenario)
    run = scenario.run_updater()
    run.message_box()
    main = scenario.driver.wait(cls="CustomPatchWClass")
    assert main.caption == scenario.text("MsgTitle")
    assert main.visible
    left, top, right, bottom = main.rect
    assert (left, top) == ((1024 - (right - left)) // 2, (768 - (bottom - top)) // 2)
    answer = scenario.driver.send_message(main, registered="QueryCancelAutoPlay")
    assert answer["result"] == 1
    assert run.finish().exit_code == EXIT_FAILED


def test_mutex_is_taken_while_free(scenario):
    game_running("Tilv2.exe")(scenario)
    run = scenario.run_updater()
    run.message_box()
    assert scenario.driver.mutex(GAME_MUTEX) == "held"
    assert run.finish().exit_code == EXIT_FAILED


@pytest.mark.parametrize("setup,exit_code", [
    (game_running("Tilv2.exe"), EXIT_FAILED),
    (version("v1022"), EXIT_OK),  # up to date is still the outcome: no cancel point is met
], ids=["game-running-box", "up-to-date-box"])
def test_closing_main_window_while_box_is_up(scenario, setup, exit_code):
    setup(scenario)
    run = scenario.run_updater()
    box = run.message_box()
    scenario.driver.close(cls="CustomPatchWClass")
    scenario.driver.wait_gone(window=box)
    assert run.wait() == exit_code  # a further box would keep the run from ending


def test_closing_main_window_at_start(scenario):
    """Closed as soon as it appears, on a run that would otherwise stop at the disc prompt: the
    run ends with -1, with no box and no prompt left waiting."""
    patchable(scenario)
    run = scenario.run_updater()
    scenario.driver.close(scenario.driver.wait(cls="CustomPatchWClass"))
    assert run.wait() == EXIT_FAILED
