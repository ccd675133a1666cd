"""A good run whose journal cannot be removed (the unlink fails with EIO under fault_shim.so):
`tilv2patch apply` exits 0, as every file is new and the journal holds the commit mark, and
says on stderr which journal is left, with the reason among the notes (text and --json); the
next run removes it.

The tool is the optimised build (TILV2_FAULT_TOOL), the library TILV2_FAULT_SHIM.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2_FAULT_TOOL", "tilv2patch"))
SHIM = Path(os.environ.get("TILV2_FAULT_SHIM", "fault_shim.so"))
JOURNAL = "tilv2patch.journal"
NOTE = (f"could not remove the journal: remove {JOURNAL}: Input/output error (errno 5); the "
        "update is complete and the next run removes it")


def run(*args: str | Path, **fault: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, LD_PRELOAD=str(SHIM))
    for name, value in fault.items():
        env[f"TILV2_FAULT_{name.upper()}"] = value
    return subprocess.run([str(TOOL), *map(str, args)], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_a_journal_left_after_a_good_run_is_reported(tmp_path, as_json):
    if not TOOL.is_file() or not SHIM.is_file():
        pytest.fail(f"missing {TOOL} or {SHIM}: build the native-release tool and the native tree")
    old, new = tmp_path / "old", tmp_path / "new"
    for root, text in ((old, b"build 1\n"), (new, b"build 2, longer\n")):
        (root / "Data").mkdir(parents=True)
        (root / "Data" / "notes.txt").write_bytes(text)
    patch = tmp_path / "update.tlp"
    assert run("build", old, new, "-o", patch).returncode == 0

    counted, log = tmp_path / "counted", tmp_path / "calls.log"
    shutil.copytree(old, counted)
    assert run("apply", patch, counted, log=str(log)).returncode == 0
    calls = [line.split("\t") for line in log.read_text().splitlines()]
    [removal] = [int(number) for number, operation, path in calls
                 if operation == "unlink" and path.endswith(JOURNAL)]

    tree = tmp_path / "tree"
    shutil.copytree(old, tree)
    json_flag = ["--json"] if as_json else []
    faulted = run("apply", *json_flag, patch, tree, mode="eio", at=str(removal))
    assert faulted.returncode == 0, faulted.stdout + faulted.stderr
    assert (f"warning: the update is complete, but its journal could not be removed: "
            f"{tree.resolve()}/{JOURNAL} (the next run removes it)\n") in faulted.stderr
    if as_json:
        report = json.loads(faulted.stdout)
        assert report["ok"] is True and NOTE in report["notes"], report
    else:
        assert f"note: {NOTE}\n" in faulted.stdout, faulted.stdout
    assert (tree / JOURNAL).is_file()
    assert (tree / "Data" / "notes.txt").read_bytes() == b"build 2, longer\n"

    again = run("apply", patch, tree)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "warning" not in again.stderr
    assert sorted(p.name for p in tree.rglob("*")) == ["Data", "notes.txt"]
