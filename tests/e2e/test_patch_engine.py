"""The update itself: the shipped updater, packaged by the release tool with real patch data,
applies it through the real patch library under Wine, as a player runs it.

Each scenario writes an old and a new build tree (the stand-in game executable of build 933
as TLBin\\tilv2.exe, which needs no disc, and 1022, which is up to date), builds the patch
with tilv2patch, packages build/win32/updater.exe with it, installs the old tree and runs the
shipped file. What the player sees and the exit code are compared with the expected outcome;
the installation is compared on the Linux side, file by file and byte for byte, with the new
build (success) or with what it was before the run (every failure).
"""

from __future__ import annotations

import hashlib
import shutil
from dataclasses import dataclass
from pathlib import Path

import pytest

import patch_fixtures as fixtures
from harness import (DEFAULT_INSTALL, EXIT_FAILED, EXIT_OK, LONG_HANG, MiB, WIN32_BUILD,
                   BenchError, wait_until)
from game_builds import edited, game_data
from patch_fixtures import Generated, differences, leftovers, snapshot

DVD_REGION = "52190"
SHIPPED_AT = r"C:\Downloads\TheTilv2Update.exe"  # where the player saved the shipped updater
KiB = 1 << 10


def game(bench, variant: str) -> bytes:
    return bench.game(variant).read_bytes()


# ---- the builds -------------------------------------------------------------------------------
# A small installation: files patched by delta, replaced, added (one empty, one in a new
# folder), deleted (with the folder it leaves empty) and unchanged.

def base_builds(bench) -> tuple[dict, dict]:
    engine = game_data(1, 768 * KiB)
    objects = game_data(2, 1536 * KiB)
    old = {
        "TLBin/tilv2.exe": game(bench, "v933"),
        "TLBin/engine.dll": engine,
        "TLData/Res/Objects/objects.package": objects,
        "TLData/Config/game.ini": b"[video]\r\nwidth=800\r\nheight=600\r\n",
        "TLData/Res/Music/intro_theme.ogg": game_data(3, 256 * KiB),
        "readme.txt": b"The Tilv 2\r\nThank you for playing.\r\n",
    }
    new = dict(old)
    del new["TLData/Res/Music/intro_theme.ogg"]
    new.update({
        "TLBin/tilv2.exe": game(bench, "v1022"),
        "TLBin/engine.dll": edited(engine, 11, 20),
        "TLData/Res/Objects/objects.package": edited(objects, 12, 40),
        "TLData/Config/game.ini": b"[video]\r\nwidth=1024\r\nheight=768\r\nvsync=1\r\n",
        "TLData/Config/user.cfg": b"",
        "TLData/Res/Levels/expansion_01.lvl": game_data(4, 512 * KiB),
    })
    return old, new


# Names beyond ASCII and paths beyond 260 characters: added, changed and deleted, folders
# created and removed. LONG is a chain of folders whose full path is already longer than 260
# characters once the install directory is in front.
LONG = "/".join(f"Verzeichnis {level:02d} mit einem recht langen Namen, Ebene ñ{level}"
                for level in range(5))


def unicode_builds(bench) -> tuple[dict, dict]:
    old = {
        "TLBin/tilv2.exe": game(bench, "v933"),
        "Música/canção.txt": "Canção do jogo, versão 1\n".encode() * 40,
        "データ/説明.txt": "ゲームの説明\n".encode() * 40,
        "中文/文件.txt": "不变的文件\n".encode(),
        f"{LONG}/geändert.dat": game_data(21, 64 * KiB),
        f"{LONG}/gelöscht.dat": game_data(22, 8 * KiB),
        f"{LONG}/Alter Ordner ohne Zukunft/weg.dat": b"removed with its folder\n",
    }
    new = dict(old)
    for gone in ("データ/説明.txt", f"{LONG}/gelöscht.dat",
                 f"{LONG}/Alter Ordner ohne Zukunft/weg.dat"):
        del new[gone]
    new.update({
        "TLBin/tilv2.exe": game(bench, "v1022"),
        "Música/canção.txt": "Canção do jogo, versão 2\n".encode() * 41,
        "Ünïcode ßtraße.dat": game_data(23, 16 * KiB),
        f"{LONG}/geändert.dat": edited(old[f"{LONG}/geändert.dat"], 24, 6),
        f"{LONG}/hinzugefügt.dat": game_data(25, 8 * KiB),
        f"{LONG}/Neuer Ordner für Erweiterungen/Κεφάλαιο 1/新しい.dat": game_data(26, 8 * KiB),
    })
    return old, new


# A large added file in a new folder, so the player can press Cancel while it is being
# written; a smaller file staged before it, so the rollback has more than one file to undo.
# Its staging must outlast a press (the driver is a Wine process of its own, started for it):
# at 256 MiB a rebuild that hashes at memory speed was sometimes done before the press landed.
LARGE_FILE = "TLData/Res/Movies/intro_cinematic.bik"
LARGE_SIZE = 768 * MiB


def large_builds(bench) -> tuple[dict, dict]:
    engine = game_data(41, 256 * KiB)
    old = {"TLBin/tilv2.exe": game(bench, "v933"), "TLBin/engine.dll": engine,
           "readme.txt": b"The Tilv 2\r\n"}
    new = dict(old)
    new.update({"TLBin/tilv2.exe": game(bench, "v1022"),
                "TLBin/engine.dll": edited(engine, 42, 8),
                LARGE_FILE: Generated(43, LARGE_SIZE)})
    return old, new


@pytest.fixture(scope="module")
def releases(bench, tmp_path_factory):
    """The releases of this module, each built once per test process on first use."""
    made: dict[str, fixtures.Release] = {}
    updater = WIN32_BUILD / "updater.exe"

    def release(name: str) -> fixtures.Release:
        if name not in made:
            work = tmp_path_factory.mktemp(f"release-{name}")
            if name == "large":
                # The optimised tool at level 1: the test build of the tool, or the default
                # level, would spend minutes on 256 MiB.
                made[name] = fixtures.make_release(work, updater, *large_builds(bench),
                                                   "--level", "1",
                                                   tool_program=fixtures.fast_tool())
            else:
                builds = {"base": base_builds, "unicode": unicode_builds}[name]
                made[name] = fixtures.make_release(work, updater, *builds(bench))
        return made[name]

    yield release
    for built in made.values():
        shutil.rmtree(built.shipped.parent, ignore_errors=True)


# ---- running the shipped updater -------------------------------------------------------------

def install(scenario, release: fixtures.Release, path: str = DEFAULT_INSTALL) -> Path:
    """The old build installed at path, with the game key of the DVD edition."""
    root = scenario.unix_path(path)
    shutil.copytree(release.old, root)
    scenario.game_key(install_dir=path, region=DVD_REGION)
    return root


def assert_unchanged(root: Path, before: dict[str, str]) -> None:
    assert leftovers(root) == []
    assert differences(snapshot(root), before) == []


@dataclass(frozen=True)
class Player:
    locale: str
    install_dir: str
    shipped_at: str


# The updater hands the library the install directory in the OEM code page and its own path in
# the ANSI code page: under de_DE é is 0x82 in the first and ü 0xFC in the second; under ja_JP
# both are code page 932, two bytes per character, and ソ (83 5C) ends in the backslash byte.
PLAYERS = [
    Player("en_US", DEFAULT_INSTALL, SHIPPED_AT),
    Player("de_DE", r"C:\Spiele\Café\The Tilv 2", r"C:\Downloads\Für Tilv 2\TheTilv2Update.exe"),
    Player("ja_JP", r"C:\ゲーム\ソフト\The Tilv 2", r"C:\ダウンロード\ソフト\TheTilv2Update.exe"),
]


@pytest.mark.parametrize("player", PLAYERS, ids=[player.locale for player in PLAYERS])
def test_old_build_becomes_the_new_build(scenario, releases, player):
    release = releases("base")
    scenario.locale = player.locale
    root = install(scenario, release, player.install_dir)

    outcome = scenario.run_updater(exe=release.shipped, location=player.shipped_at).finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert leftovers(root) == []
    assert differences(snapshot(root), snapshot(release.new)) == []

    again = scenario.run_updater(exe=release.shipped, location=player.shipped_at).finish()
    assert again.texts == [scenario.text("MsgUpToDate")]
    assert again.exit_code == EXIT_OK
    assert differences(snapshot(root), snapshot(release.new)) == []


# ---- the installation is not what the patch expects ------------------------------------------

def flip_middle_byte(data: bytes) -> bytes:
    changed = bytearray(data)
    changed[len(changed) // 2] ^= 0x01
    return bytes(changed)


HAND_CHANGES = [
    # (file, its content after the player's change, given its installed content or None)
    pytest.param("TLBin/engine.dll", flip_middle_byte, id="a file to patch has one byte changed"),
    pytest.param("TLData/Res/Objects/objects.package", lambda data: data[:len(data) // 2],
                 id="a file to patch is cut short"),
    pytest.param("TLBin/tilv2.exe", flip_middle_byte,
                 id="the game executable has one byte changed"),
    pytest.param("TLData/Res/Levels/expansion_01.lvl",
                 lambda data: b"a level of the player's own\n",
                 id="a file the patch adds is already there with other content"),
]


@pytest.mark.parametrize("path,edit", HAND_CHANGES)
def test_installation_changed_by_hand(scenario, releases, path, edit):
    release = releases("base")
    root = install(scenario, release)
    target = root / path
    content = edit(target.read_bytes() if target.exists() else None)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(content)
    before = snapshot(root)

    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    assert_unchanged(root, before)


def test_file_to_delete_edited_by_the_player_is_kept(scenario, releases):
    # Its content is no build's: the player's own. The update goes on and leaves it.
    release = releases("base")
    root = install(scenario, release)
    edited = root / "TLData/Res/Music/intro_theme.ogg"
    edited.write_bytes(edited.read_bytes() + b"\r\n")
    kept = edited.read_bytes()

    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert edited.read_bytes() == kept
    expected = snapshot(release.new)
    expected.update({"TLData/Res/Music": "dir",
                     "TLData/Res/Music/intro_theme.ogg": hashlib.sha256(kept).hexdigest()})
    assert differences(snapshot(root), expected) == []


# ---- the patch data is damaged ---------------------------------------------------------------

# Where one byte is inverted, and whether the trailer's CRC-32 is made to fit the damage: a
# stale CRC is what a damaged download gives; a fitted one leaves the finding to the header's
# CRC, the header's CRC and the SHA-256 of everything after the header inside the patch data.
SECTIONS = {
    "block": lambda layout: layout.blocks.middle,
    "manifest": lambda layout: layout.manifest.middle,
    "header": lambda layout: layout.header.middle,
}
DAMAGE = [pytest.param(SECTIONS[where], fitted,
                       id=f"{where}, trailer CRC {'fitted' if fitted else 'stale'}")
          for where, fitted in (("block", False), ("block", True), ("manifest", False),
                                ("manifest", True), ("header", True))]


@pytest.mark.parametrize("offset,crc_fits", DAMAGE)
def test_damaged_patch_data_changes_nothing(scenario, releases, tmp_path, offset, crc_fits):
    release = releases("base")
    layout = fixtures.Layout.read(release.shipped)
    damaged = fixtures.damaged_copy(release.shipped, tmp_path / "damaged.exe",
                                    offset(layout), crc_fits)
    root = install(scenario, release)
    before = snapshot(root)

    outcome = scenario.run_updater(exe=damaged, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    assert_unchanged(root, before)


# ---- the player cancels ----------------------------------------------------------------------

def test_cancel_while_a_large_file_is_written(scenario, releases):
    release = releases("large")
    root = install(scenario, release)
    before = snapshot(root)
    ids = scenario.bench.resource_ids
    staged = root / (LARGE_FILE + fixtures.STAGED_SUFFIX)

    run = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT)
    dialog = scenario.driver.wait(has_control=ids["kStatusProgressItem"], visible=True)
    # Cancel once the library has begun to write the large file's new content, as the
    # player sees it: its name on the status line.
    def staging():
        if run.exit_code is not None:
            raise BenchError(f"the large file was never staged (exit {run.exit_code})")
        return staged.exists() and staged.stat().st_size > 0

    wait_until(staging, "the large file's staging", LONG_HANG, poll=0.01)
    shown = scenario.driver.windows(hwnd=dialog.hwnd)[0].control(ids["kStatusLineItem"]).text
    scenario.driver.press(dialog, id=ids["kStatusCancelItem"])
    assert shown == LARGE_FILE.replace("/", "\\")

    outcome = run.finish(timeout=LONG_HANG)
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    assert_unchanged(root, before)


# ---- names beyond ASCII, paths beyond 260 characters -----------------------------------------

def test_unicode_names_and_long_paths(scenario, releases):
    release = releases("unicode")
    # UTF-16 units of the long folder's full Windows path (all its characters are in the BMP).
    assert len(DEFAULT_INSTALL) + 1 + len(LONG) > 260
    root = install(scenario, release)

    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert leftovers(root) == []
    assert differences(snapshot(root), snapshot(release.new)) == []


# ---- names Windows takes for one, links inside the installation ------------------------------

OLD_NAME, NEW_NAME = "TLData/Über.txt", "TLData/über.txt"
TEXT = b"Notes of build 933\r\n"


@pytest.mark.parametrize("renamed", [TEXT, b"Notes of build 1022, a little longer\r\n"],
                         ids=["same content", "changed content"])
def test_a_rename_only_in_case_is_refused(scenario, bench, tmp_path, renamed):
    """Windows takes Über.txt and über.txt for one file. The release tool refuses to build such
    a release; a patch that names both anyway (add the new name, delete the old one, as a tool
    comparing names by ASCII case would write it) is refused before any change, so the only
    copy is never deleted as "the old name"."""
    old = {"TLBin/tilv2.exe": game(bench, "v933"), OLD_NAME: TEXT}
    new = {"TLBin/tilv2.exe": game(bench, "v1022"), NEW_NAME: renamed}
    updater = WIN32_BUILD / "updater.exe"
    with pytest.raises(BenchError, match="a name changes only in case"):
        fixtures.make_release(tmp_path / "release", updater, old, new)
    data = fixtures.hand_made_patch([fixtures.HandEntry("add", NEW_NAME, renamed),
                                     fixtures.HandEntry("delete", OLD_NAME, TEXT)])
    shipped = fixtures.package_by_hand(updater, data, tmp_path / "TheTilv2Update.exe")
    root = fixtures.write_tree(scenario.unix_path(DEFAULT_INSTALL), old)
    scenario.game_key(install_dir=DEFAULT_INSTALL, region=DVD_REGION)
    before = snapshot(root)

    outcome = scenario.run_updater(exe=shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    assert_unchanged(root, before)


@pytest.mark.parametrize("linked", ["TLData", "TLData/Res", "TLData/Res/Objects"])
def test_a_link_inside_the_installation_is_refused(scenario, releases, linked):
    """The player moved a folder of the game elsewhere and linked it back (Wine shows a Unix
    symbolic link in the prefix as a reparse point, as Windows shows a junction). At any depth
    the update is refused before any change: nothing in the installation or behind the link
    changes, and the link stays."""
    release = releases("base")
    root = install(scenario, release)
    moved = scenario.unix_path(r"C:\Moved elsewhere")
    shutil.move(root / linked, moved)
    (root / linked).symlink_to(moved, target_is_directory=True)
    before, behind = snapshot(root), snapshot(moved)

    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    assert (root / linked).is_symlink()
    assert_unchanged(root, before)
    assert differences(snapshot(moved), behind) == []
