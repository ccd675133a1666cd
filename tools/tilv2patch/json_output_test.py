"""The --json output of `tilv2patch show`, `check` and `apply`, run as a build pipeline runs
them: every output parses as JSON and carries the fields --help lists, with the values of the
trees and the patch at hand, on success and on failure.

The tool is TILV2PATCH (the native build).
"""

from __future__ import annotations

import errno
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


def xxh128(content: bytes) -> str:
    """The content hash as xxHash's own xxhsum prints it (XXH3-128, canonical form)."""
    out = subprocess.run(["xxhsum", "-H2", "-"], input=content, capture_output=True, check=True)
    return out.stdout.split()[0].decode()


def test_show_lists_builds_entries_and_contents(release):
    work, old, new, patch = release
    code, shown = run("show", patch, "--json")
    assert code == 0
    assert shown["command"] == "show" and shown["ok"] is True and shown["intact"] is True
    assert shown["packaged"] is False and shown["dataOffset"] == 0
    assert shown["formatVersion"] == 9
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
        assert entries[path]["new"] == {"size": len(content), "xxh128": xxh128(content)}, path
    # What the patch only reads is known by a short hash, what it deletes by the full one.
    engine = old["TLBin/engine.dll"]
    assert entries["TLBin/engine.dll"]["old"] == [
        {"size": len(engine), "xxh128Prefix": xxh128(engine)[:16]}]
    assert entries["old.dat"]["old"] == [
        {"size": len(old["old.dat"]), "xxh128": xxh128(old["old.dat"])}]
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
    assert checked["message"] is None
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
    assert checked["message"].endswith(": readme.txt (" + checked["status"]["name"] + ")")
    assert "would not apply: " + checked["message"] in run_text("check", patch, install).stdout
    assert checked["status"]["name"] != "kOk" and checked["status"]["value"] != 0

    code, applied = run("apply", patch, install, "--json")
    assert code == 1 and applied["ok"] is False and applied["unchanged"] is True
    assert (install / "readme.txt").read_bytes() == b"changed by hand\n"

    for command in (["check", patch, tmp_path / "missing"], ["show", tmp_path / "missing.tlp"],
                    ["apply", tmp_path / "missing.tlp", install]):
        code, failed = run(*command, "--json")
        assert code == 1
        assert failed["command"] == command[0] and failed["ok"] is False and failed["error"]


def run_text(*args: str | Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)


def mount_read_only(directory: Path) -> bool:
    """Makes `directory` a read-only bind mount of itself: a refusal that holds for root too
    (permission bits do not). False where this process may not mount."""
    if subprocess.run(["mount", "--bind", directory, directory], capture_output=True).returncode:
        return False
    if subprocess.run(["mount", "-o", "remount,ro,bind", directory, directory],
                      capture_output=True).returncode:
        subprocess.run(["umount", directory], check=True)
        return False
    return True


@pytest.fixture
def read_only(request):
    """read_only(path): makes path refuse every change, by a read-only bind mount as root and
    by its permission bits otherwise; undone at the end of the test."""
    undo = []

    def make(directory: Path) -> None:
        if os.geteuid() != 0:
            directory.chmod(0o555)
            undo.append(lambda: directory.chmod(0o755))
        elif mount_read_only(directory):
            undo.append(lambda: subprocess.run(["umount", directory], check=True))
        else:
            pytest.skip("root here may not mount, and permission bits do not stop root")

    yield make
    for step in reversed(undo):
        step()


@pytest.mark.parametrize("where, path, operation", [
    ("", "tilv2patch.lock", "lock"),  # the whole installation: not even the lock can be made
    ("TLBin", "TLBin/engine.dll.~tlnew", "create"),  # one folder: its staged file
])
def test_a_read_only_installation_names_the_path_and_the_reason(release, tmp_path, read_only,
                                                                where, path, operation):
    work, old, _, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "old", install)
    read_only(install / where if where else install)
    code, applied = run("apply", patch, install, "--json")
    assert code == 1 and applied["ok"] is False and applied["unchanged"] is True
    assert applied["status"]["name"] == "kIoError"
    reason = applied["reason"]
    assert reason["path"] == path and reason["operation"] == operation
    want = (errno.EROFS, os.strerror(errno.EROFS)) if os.geteuid() == 0 else \
        (errno.EACCES, os.strerror(errno.EACCES))
    assert (reason["code"], reason["text"]) == want and reason["codeKind"] == "errno"
    assert applied["failedPath"] == (path if not where else "TLBin/engine.dll")

    text = run_text("apply", patch, install)
    assert text.returncode == 1
    line = f"reason: {operation} {path}: {want[1]} (errno {want[0]})"
    assert line in text.stdout.splitlines(), text.stdout
    assert f"{operation} {path}: {want[1]} (errno {want[0]}) (kIoError)" in text.stderr
    assert "the directory is as it was" in text.stdout
    for relative, content in old.items():
        assert (install / relative).read_bytes() == content


@pytest.mark.parametrize("where", ["", "TLBin"])
def test_check_finds_the_read_only_directory_apply_would_meet(release, tmp_path, read_only,
                                                              where):
    work, old, _, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "old", install)
    read_only(install / where if where else install)
    want = (errno.EROFS, os.strerror(errno.EROFS)) if os.geteuid() == 0 else \
        (errno.EACCES, os.strerror(errno.EACCES))
    code, checked = run("check", patch, install, "--json")
    assert code == 1 and checked["ok"] is False
    assert checked["status"]["name"] == "kIoError"
    assert checked["failedPath"] == (where or ".")
    shown = install / where if where else install
    assert checked["message"] == f"{shown} is not writable: {want[1]} (errno {want[0]})"
    assert checked["reason"] == {"operation": "access", "path": where or ".", "target": None,
                                 "code": want[0], "codeKind": "errno", "text": want[1]}
    text = run_text("check", patch, install)
    assert text.returncode == 1
    shown = install / where if where else install
    line = f"would not apply: {shown} is not writable: {want[1]} (errno {want[0]})"
    assert line in text.stdout.splitlines(), text.stdout
    assert "the patch would apply" not in text.stdout
    assert run_text("apply", patch, install).returncode == 1  # as check said
    for relative, content in old.items():
        assert (install / relative).read_bytes() == content
    assert sorted(p.relative_to(install).as_posix() for p in install.rglob("*")) == \
        sorted(["TLBin", "Music", *old])


def test_check_asks_only_of_folders_the_run_writes_in(release, tmp_path, read_only):
    work, _, new, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "new", install)
    read_only(install / "TLBin")  # it holds the new engine.dll already: nothing is written there
    for command in ("check", "apply"):
        code, reported = run(command, patch, install, "--json")
        assert code == 0 and reported["ok"] is True and reported["message"] is None, reported
    assert (install / "TLBin" / "engine.dll").read_bytes() == new["TLBin/engine.dll"]


@pytest.mark.parametrize("name, operation", [("tilv2patch.journal", "open"),
                                             ("tilv2patch.lock", "lock")])
def test_a_link_at_the_journal_or_the_lock_is_named_with_the_reason(release, tmp_path, name,
                                                                    operation):
    work, old, _, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "old", install)
    target = tmp_path / "elsewhere"
    target.write_bytes(b"not the tool's\n")
    (install / name).symlink_to(target)
    code, applied = run("apply", patch, install, "--json")
    assert code == 1 and applied["unchanged"] is True
    assert applied["failedPath"] == name
    assert applied["reason"] == {"operation": operation, "path": name, "target": None,
                                 "code": errno.ELOOP, "codeKind": "errno",
                                 "text": "a symbolic link is in the way, and links are not "
                                         "followed"}
    text = run_text("apply", patch, install)
    assert (f"reason: {operation} {name}: a symbolic link is in the way, and links are not "
            f"followed (errno {errno.ELOOP})") in text.stdout
    assert target.read_bytes() == b"not the tool's\n" and (install / name).is_symlink()


def test_a_folder_that_is_no_installation_says_so(release, tmp_path):
    _, _, _, patch = release
    folder = write_tree(tmp_path / "photos", {"TLBin/notes.txt": b"mine\n", "a.jpg": b"jpeg"})
    # The patch reads TLBin/engine.dll, readme.txt, old.dat and Music/theme.ogg (a copy's source).
    message = "this folder is not an installation of any build the patch knows: 0 of 4 files match"
    for command in ("check", "apply"):
        text = run_text(command, patch, folder)
        assert text.returncode == 1
        assert message in text.stdout and message in text.stderr, text.stdout + text.stderr
        assert "missing" not in text.stderr
        code, reported = run(command, patch, folder, "--json")
        assert code == 1
        installation = reported["installation"]
        assert installation["filesRead"] == 4 and installation["filesMatching"] == 0
        assert installation["build"] is None and installation["namedBy"] is None
        assert reported["message"] == message and reported["failedPath"] is None
        assert {f["path"]: f["found"] for f in installation["differing"]} == {
            "TLBin/engine.dll": "missing", "readme.txt": "missing", "old.dat": "missing",
            "Music/theme.ogg": "missing"}
    assert sorted(p.name for p in folder.rglob("*")) == ["TLBin", "a.jpg", "notes.txt"]


def test_check_names_the_build_or_the_nearest_and_what_differs(release, tmp_path):
    work, _, _, patch = release
    install = tmp_path / "install"
    shutil.copytree(work / "old", install)
    code, checked = run("check", patch, install, "--json")
    assert code == 0
    assert checked["installation"] == {"build": "1.0.0.1000", "namedBy": "the only old build",
                                       "newBuild": False, "filesRead": 4, "filesMatching": 4,
                                       "differing": []}
    assert "installation: build 1.0.0.1000 (the only old build); 4 of 4 files the patch reads " \
           "match" in run_text("check", patch, install).stdout

    (install / "readme.txt").write_bytes(b"edited\n")
    (install / "old.dat").unlink()
    code, checked = run("check", patch, install, "--json")
    assert code == 1
    assert checked["installation"]["build"] == "1.0.0.1000"
    assert checked["installation"]["filesMatching"] == 2
    assert sorted((d["path"], d["found"]) for d in checked["installation"]["differing"]) == \
        [("old.dat", "missing"), ("readme.txt", "other content")]
    text = run_text("check", patch, install).stdout
    assert "installation: nearest build 1.0.0.1000 (the only old build); 2 of 4 files the " \
           "patch reads match, these differ:" in text
    assert "  readme.txt: other content" in text and "  old.dat: missing" in text


@pytest.mark.parametrize("made", ["applied", "the new tree"])
def test_check_says_an_installation_holds_the_new_build_already(release, tmp_path, made):
    work, _, _, patch = release
    install = tmp_path / "install"
    if made == "applied":
        shutil.copytree(work / "old", install)
        assert run_text("apply", patch, install).returncode == 0
    else:
        shutil.copytree(work / "new", install)
    code, checked = run("check", patch, install, "--json")
    assert code == 0 and checked["ok"] is True
    assert checked["installation"]["build"] == "1.0.0.1022"
    assert checked["installation"]["newBuild"] is True
    assert checked["installation"]["namedBy"] == "the new build"
    text = run_text("check", patch, install)
    assert text.returncode == 0
    assert "installation: already the new build 1.0.0.1022; nothing to do\n" in text.stdout
    assert "nearest" not in text.stdout and "differ" not in text.stdout

    # One file the new build has not: no longer the new build, but the old one is nearest.
    (install / "readme.txt").write_bytes(b"build 1\n")
    code, checked = run("check", patch, install, "--json")
    assert checked["installation"]["newBuild"] is False
    assert checked["installation"]["build"] == "1.0.0.1000"


@pytest.mark.parametrize("extra", [
    {},  # every removed folder is empty once its files go
    {"Levels/Sub/mine.sav": b"a player's save\n"},  # a file of no build keeps its folders
])
def test_check_and_apply_count_the_same(tmp_path, extra):
    old = {"a.txt": b"one\n", "Levels/one.map": b"map 1\n", "Levels/Sub/two.map": b"map 2\n"}
    new = {"a.txt": b"two\n", "Data/b.bin": b"new data\n"}
    write_tree(tmp_path / "old", old)
    write_tree(tmp_path / "new", new)
    patch = tmp_path / "p.tlp"
    subprocess.run([str(TOOL), "build", tmp_path / "old", tmp_path / "new", "-o", patch],
                   check=True, capture_output=True, timeout=300)
    install = write_tree(tmp_path / "install", {**old, **extra})
    counts = {}
    for command in ("check", "apply"):
        # check first, and then on a second copy, so both see the same installation
        target = install if command == "check" else tmp_path / "install2"
        if command == "apply":
            shutil.copytree(install, target)
        code, reported = run(command, patch, target, "--json")
        assert code == 0, reported
        counts[command] = reported["changes"]
    assert counts["check"] == counts["apply"]
    removed = 2 if not extra else 0
    assert counts["apply"]["directoriesRemoved"] == removed
    assert counts["apply"]["directoriesKept"] == 2 - removed
    check_line = next(l for l in run_text("check", patch, install).stdout.splitlines()
                      if l.startswith("would change:"))
    assert check_line.endswith(f"1 directories created, {removed} removed")


def test_build_reports_as_json(tmp_path):
    old = {"TLBin/engine.dll": bytes(range(256)) * 400, "gone.txt": b"old only\n",
           "same.txt": b"kept\n"}
    new = {"TLBin/engine.dll": bytes(range(256)) * 399 + b"changed", "same.txt": b"kept\n",
           "Data/new.bin": b"brand new\n"}
    write_tree(tmp_path / "old", old)
    write_tree(tmp_path / "new", new)
    patch = tmp_path / "p.tlp"
    code, built = run("build", "--json", tmp_path / "old", tmp_path / "new", "-o", patch,
                      "--old-name", "1.0", "--new-name", "1.1")
    assert code == 0 and built["command"] == "build" and built["ok"] is True
    assert built["output"] == str(patch) and built["formatVersion"] == 9
    none = {"files": 0, "directories": 0}
    assert built["newBuild"] == {"name": "1.1", "directory": str(tmp_path / "new"), "files": 3,
                                 "bytes": sum(map(len, new.values())), "excluded": none}
    assert built["oldBuilds"] == [{"name": "1.0", "directory": str(tmp_path / "old"),
                                   "files": 3, "bytes": sum(map(len, old.values())),
                                   "excluded": none}]
    assert built["exclude"] == []
    assert built["files"] == {"changed": 2, "deltas": 1, "copies": 0, "wholes": 1,
                              "unchanged": 1, "deleted": 1}
    assert built["directories"] == {"created": 1, "removed": 0}
    assert built["bytes"]["patch"] == patch.stat().st_size
    assert built["bytes"]["new"] == sum(map(len, new.values()))
    assert isinstance(built["milliseconds"], int)
    entries = {entry["path"]: entry for entry in built["entries"]}
    assert entries["gone.txt"]["op"] == "delete" and entries["Data"]["op"] == "mkdir"
    engine = entries["TLBin/engine.dll"]
    assert engine["newSize"] == len(new["TLBin/engine.dll"])
    assert [r["method"] for r in engine["recipes"]] == ["delta"]
    whole = entries["Data/new.bin"]["recipes"]
    assert whole == [{"method": "whole", "source": None, "streamBytes": len(new["Data/new.bin"])}]

    # A failure is JSON too, with the message the text output gives.
    code, failed = run("build", "--json", tmp_path / "old", tmp_path / "missing", "-o",
                       tmp_path / "q.tlp")
    assert code == 1 and failed == {"command": "build", "ok": False, "error": failed["error"]}
    assert failed["error"].startswith("tilv2patch build: cannot read ")


def test_version_names_the_libraries_the_tool_runs_with():
    result = run_text("--version")
    assert result.returncode == 0
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert lines["patch"] == "format 9"
    assert set(lines) == {"tilv2patch", "patch", "zstd", "liblzma", "zlib", "libcrypto"}
    assert re.fullmatch(r"\d+\.\d+\.\d+", lines["zstd"]) and re.fullmatch(r"\d+\.\d+\.\d+\S*",
                                                                          lines["liblzma"])
