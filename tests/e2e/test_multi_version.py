"""One shipped updater for every old build: a patch built from the trees of builds 933, 1000 and
1021 and of a disc-restored build 900, applied through the real patch library under Wine.

Between the builds different files change; in 1022 one file is renamed and one moved to another
folder, one moved to another folder and changed, and one file, deleted in 1000, came back in 1021 and changes again. Build 900's
objects.package comes from the disc (the DVD edition), so its tree for the patch is its own
build with the disc's objects.package. Each installation must end as build 1.0.0.1022 byte for
byte. An installation with a file changed by hand is refused before any change, unless the
patch carries that file's whole content as a fallback.
"""

from __future__ import annotations

import shutil
from dataclasses import dataclass
from pathlib import Path

import pytest

import patch_fixtures as fixtures
from harness import DEFAULT_INSTALL, EXIT_FAILED, EXIT_OK, LONG_HANG, WIN32_BUILD
from game_builds import edited, game_data
from patch_fixtures import differences, leftovers, snapshot, write_tree

DVD_REGION, DVD_LABEL = "52190", "Tilv2"
OBJECTS = "TLData/Res/Objects/objects.package"
SHIPPED_AT = r"C:\Downloads\TheTilv2Update.exe"
KiB = 1 << 10


def builds(bench) -> dict[str, dict[str, bytes]]:
    """The trees of builds 900 (as restored from the disc), 933, 1000, 1021 and 1022."""
    def exe(variant: str) -> bytes:
        return bench.game(variant).read_bytes()

    engine = game_data(51, 256 * KiB)
    objects = game_data(52, 512 * KiB)
    music = game_data(53, 96 * KiB)
    manual = b"The Tilv 2 manual\r\n" * 400
    bonus = game_data(54, 48 * KiB)
    harbor = game_data(55, 128 * KiB)
    b933 = {
        "TLBin/tilv2.exe": exe("v933"),
        "TLBin/engine.dll": engine,
        OBJECTS: objects,
        "TLData/Config/game.ini": b"[video]\r\nwidth=800\r\nheight=600\r\n",
        "TLData/Res/Music/intro_theme.ogg": music,
        "TLData/Res/Levels/bonus.lvl": bonus,
        "TLData/Res/Maps/harbor.map": harbor,
        "manual.txt": manual,
        "readme.txt": b"The Tilv 2\r\n",
    }
    b900 = dict(b933)
    del b900["TLData/Res/Levels/bonus.lvl"]
    b900.update({"TLBin/tilv2.exe": exe("v900"), "TLBin/engine.dll": edited(engine, 60, 12),
                 OBJECTS: edited(objects, 61, 30)})
    b1000 = dict(b933)  # objects.package and game.ini as in 933; bonus.lvl deleted
    del b1000["TLData/Res/Levels/bonus.lvl"]
    b1000.update({"TLBin/tilv2.exe": exe("v1000"), "TLBin/engine.dll": edited(engine, 62, 12)})
    b1021 = dict(b1000)  # bonus.lvl back, changed
    b1021.update({
        "TLBin/tilv2.exe": exe("v1021"),
        "TLBin/engine.dll": edited(b1000["TLBin/engine.dll"], 63, 12),
        OBJECTS: edited(objects, 64, 30),
        "TLData/Config/game.ini": b"[video]\r\nwidth=1024\r\nheight=768\r\n",
        "TLData/Res/Levels/bonus.lvl": edited(bonus, 65, 6),
    })
    b1022 = {
        "TLBin/tilv2.exe": exe("v1022"),
        "TLBin/engine.dll": edited(b1021["TLBin/engine.dll"], 66, 12),
        OBJECTS: edited(b1021[OBJECTS], 67, 30),
        "TLData/Config/game.ini": b"[video]\r\nwidth=1024\r\nheight=768\r\nvsync=1\r\n",
        "TLData/Res/Audio/intro_theme.ogg": music,  # moved to another folder
        "TLData/Res/Levels/bonus.lvl": edited(b1021["TLData/Res/Levels/bonus.lvl"], 68, 6),
        "TLData/Res/Levels/harbor.map": edited(harbor, 69, 6),  # moved and changed
        "guide.txt": manual,  # renamed
        "readme.txt": b"The Tilv 2\r\n",
    }
    return {"900": b900, "933": b933, "1000": b1000, "1021": b1021, "1022": b1022}


@dataclass(frozen=True)
class Releases:
    trees: dict[str, Path]
    shipped: Path  # the one updater for every old build
    with_fallback: Path  # the same, with TLBin/engine.dll's whole content as a fallback
    shown: str  # what `tilv2patch show` says of the patch


@pytest.fixture(scope="module")
def releases(bench, tmp_path_factory) -> Releases:
    work = tmp_path_factory.mktemp("multi-version")
    trees = {name: write_tree(work / name, files) for name, files in builds(bench).items()}
    olds = ["--old", f"{trees['933']}", "--old", f"{trees['1000']}", "--old", f"{trees['1021']}",
            "--old", f"{trees['900']}=1.0.0.900 with the disc's objects.package"]
    updater = WIN32_BUILD / "updater.exe"
    shipped = {}
    shown = ""
    for name, extra in (("plain", []), ("fallback", ["--fallback", "TLBin/engine.dll"])):
        patch = work / f"{name}.tlp"
        fixtures.tool("build", *olds, trees["1022"], "-o", patch, "--threads", "2", *extra)
        if name == "plain":
            shown = fixtures.tool("show", patch)
        shipped[name] = work / f"{name}-TheTilv2Update.exe"
        fixtures.tool("package", updater, patch, "-o", shipped[name])
    yield Releases(trees, shipped["plain"], shipped["fallback"], shown)
    shutil.rmtree(work, ignore_errors=True)


def test_the_patch_names_the_builds_it_updates(releases):
    assert ("builds: 1.0.0.1022, from 4 old builds: 1.0.0.933, 1.0.0.1000, 1.0.0.1021, "
            "1.0.0.900 with the disc's objects.package") in releases.shown
    assert "copy of TLData/Res/Music/intro_theme.ogg" in releases.shown
    assert "delta from TLData/Res/Maps/harbor.map" in releases.shown
    assert "copy of manual.txt" in releases.shown


def install(scenario, tree: Path, path: str = DEFAULT_INSTALL) -> Path:
    root = scenario.unix_path(path)
    shutil.copytree(tree, root)
    scenario.game_key(install_dir=path, region=DVD_REGION)
    return root


def run(scenario, shipped: Path):
    return scenario.run_updater(exe=shipped, location=SHIPPED_AT).finish(timeout=LONG_HANG)


@pytest.mark.parametrize("build", ["933", "1000", "1021"])
def test_each_old_build_becomes_1022(scenario, releases, build):
    root = install(scenario, releases.trees[build])
    outcome = run(scenario, releases.shipped)
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert leftovers(root) == []
    assert differences(snapshot(root), snapshot(releases.trees["1022"])) == []


def test_build_900_restores_from_the_disc_then_becomes_1022(scenario, releases):
    tree = releases.trees["900"]
    root = install(scenario, tree)
    # Builds up to 932 need objects.package from the disc: the installed one is cut short.
    disc_objects = (tree / OBJECTS).read_bytes()
    (root / OBJECTS).write_bytes(disc_objects[: len(disc_objects) // 3])
    scenario.cdrom("E", label=DVD_LABEL, files={OBJECTS.replace("/", "\\"): disc_objects})
    outcome = run(scenario, releases.shipped)
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert leftovers(root) == []
    assert differences(snapshot(root), snapshot(releases.trees["1022"])) == []


def flip_middle_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("fallback", [False, True], ids=["refused", "fallback"])
def test_a_file_changed_by_hand(scenario, releases, fallback):
    root = install(scenario, releases.trees["1021"])
    flip_middle_byte(root / "TLBin/engine.dll")
    before = snapshot(root)
    outcome = run(scenario, releases.with_fallback if fallback else releases.shipped)
    assert leftovers(root) == []
    if fallback:
        assert outcome.texts == [scenario.text("MsgSuccess")]
        assert outcome.exit_code == EXIT_OK
        assert differences(snapshot(root), snapshot(releases.trees["1022"])) == []
    else:
        assert outcome.texts == [scenario.text("MsgUpdateError")]
        assert outcome.exit_code == EXIT_FAILED
        assert differences(snapshot(root), before) == []
