"""The --json output of `tilv2patch show`, `check` and `apply`, run as a build pipeline runs
them: every output parses as JSON and carries the fields --help lists, with the values of the
trees and the patch at hand, on success and on failure.

The tool is TILV2PATCH (the native build).
"""

from __future__ import annotations

import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))


def run(*args: str | Path) -> tuple[int, dict]:
    result = subprocess.run([str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=300)
    return result.returncode, json.loads(result.stdout)


def write_tree(root: Path, files: dict[str, bytes]) -> Path:
    for relative, content in files.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_bytes(content)
    return root


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    work = tmp_path_factory.mktemp("json")
    rng = random.Random(7)
    engine = rng.randbytes(100_000)
    old = {"TLBin/engine.dll": engine, "readme.txt": b"build 1\n",
           "Music/theme.ogg": rng.randbytes(5000), "old.dat": b"going away\n"}
    new = dict(old)
    del new["old.dat"]
    new["TLBin/engine.dll"] = engine[:50_000] + rng.randbytes(300) + engine[50_000:]
    new["readme.txt"] = b"build 2\n"
    new["Music/theme copy.ogg"] = old["Music/theme.ogg"]  # a copy of an installed file
    write_tree(work / "old", old)
    write_tree(work / "new", new)
    patch = work / "update.tlp"
    subprocess.run([str(TOOL), "build", work / "old", work / "new", "-o", patch, "--old-name",
                    "1.0.0.1000", "--new-name", "1.0.0.1022"], check=True, capture_output=True,
                   timeout=300)
    return work, old, new, patch


def test_show_lists_builds_entries_and_contents(release):
    work, old, new, patch = release
    code, shown = run("show", patch, "--json")
    assert code == 0
    assert shown["command"] == "show" and shown["ok"] is True and shown["intact"] is True
    assert shown["packaged"] is False and shown["dataOffset"] == 0
    assert shown["formatVersion"] == 7
    assert shown["totalSize"] == patch.stat().st_size
    # The id is the data hash: the first 16 bytes of the SHA-256 of all after the header.
    data = patch.read_bytes()
    assert shown["patchId"] == hashlib.sha256(data[data[10]:]).hexdigest()[:32]
    assert shown["newBuild"] == "1.0.0.1022" and shown["oldBuilds"] == ["1.0.0.1000"]
    assert {"codec", "storedSize", "decodedSize"} <= shown["manifest"].keys()
    entries = {entry["path"]: entry for entry in shown["entries"]}
    assert entries["old.dat"]["op"] == "delete"
    assert "Music/theme.ogg" not in entries  # unchanged
    for path, content in new.items():
        if old.get(path) == content:
            continue
        assert entries[path]["new"] == {"size": len(content),
                                        "sha256": hashlib.sha256(content).hexdigest()}, path
    # What the patch only reads is known by a short hash, what it deletes by the full one.
    engine = old["TLBin/engine.dll"]
    assert entries["TLBin/engine.dll"]["old"] == [
        {"size": len(engine), "sha256Prefix": hashlib.sha256(engine).hexdigest()[:16]}]
    assert entries["old.dat"]["old"] == [
        {"size": len(old["old.dat"]), "sha256": hashlib.sha256(old["old.dat"]).hexdigest()}]
    methods = {path: [recipe["method"] for recipe in entry["recipes"]]
               for path, entry in entries.items()}
    assert "delta" in methods["TLBin/engine.dll"]
    assert methods["Music/theme copy.ogg"] == ["copy"]
    assert entries["Music/theme copy.ogg"]["recipes"][0]["source"] == "Music/theme.ogg"
    delta = next(r for r in entries["TLBin/engine.dll"]["recipes"] if r["method"] == "delta")
    assert [stream["role"] for stream in delta["streams"]] == ["control", "diff", "extra"]
    assert all(stream["block"] < len(shown["blocks"]) for stream in delta["streams"])


def test_show_of_a_packaged_updater_gives_where_the_data_begins(release, tmp_path):
    _, _, _, patch = release
    image = b"MZ" + bytes(998)
    data = patch.read_bytes()
    packaged = tmp_path / "update.exe"
    packaged.write_bytes(image + data + struct.pack("<III4s", len(data), zlib.crc32(data),
                                                    len(image), b"DKNJ"))
    code, shown = run("show", "--json", packaged)
    assert code == 0
    assert shown["packaged"] is True and shown["dataOffset"] == len(image)


def test_check_and_apply_report_as_json(release, tmp_path):
    work, _, new, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "old", install)
    code, checked = run("check", patch, install, "--json")
    assert code == 0
    assert checked["command"] == "check" and checked["ok"] is True
    assert checked["status"] == {"name": "kOk", "value": 0, "description": checked["status"]
                                 ["description"]}
    assert checked["failedPath"] is None and checked["recovered"] is None
    assert checked["changes"]["deleted"] == 1 and checked["changes"]["copied"] == 1
    assert {action["path"] for action in checked["actions"]} >= {"TLBin/engine.dll",
                                                                 "Music/theme copy.ogg"}
    assert "unchanged" not in checked

    code, applied = run("apply", "--json", patch, install)
    assert code == 0
    assert applied["command"] == "apply" and applied["ok"] is True
    assert applied["unchanged"] is False
    assert {p.relative_to(install).as_posix() for p in install.rglob("*") if p.is_file()} == \
        set(new)


def test_failures_are_json_too(release, tmp_path):
    work, _, _, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "old", install)
    (install / "readme.txt").write_bytes(b"changed by hand\n")
    code, checked = run("check", patch, install, "--json")
    assert code == 1
    assert checked["ok"] is False and checked["failedPath"] == "readme.txt"
    assert checked["status"]["name"] != "kOk" and checked["status"]["value"] != 0

    code, applied = run("apply", patch, install, "--json")
    assert code == 1 and applied["ok"] is False and applied["unchanged"] is True
    assert (install / "readme.txt").read_bytes() == b"changed by hand\n"

    for command in (["check", patch, tmp_path / "missing"], ["show", tmp_path / "missing.tlp"],
                    ["apply", tmp_path / "missing.tlp", install]):
        code, failed = run(*command, "--json")
        assert code == 1
        assert failed["command"] == command[0] and failed["ok"] is False and failed["error"]
