"""The real tool when memory runs out: each command run with its data segment capped
(RLIMIT_DATA: the heap and every private writable mapping, thread stacks included) below what
its work takes must end with one line naming the command, "not enough memory" and what it was
doing, exit code 1, its partial outputs removed and its inputs as they were.

The tool is TILV2PATCH, the optimised native build (the sanitizers' shadow memory does not fit
under a cap); CRAFTED_PATCH writes the patch of 808,000 empty files, whose plan takes more than
256 MiB.
"""

from __future__ import annotations

import hashlib
import json
import os
import resource
import subprocess
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))
CRAFTED_PATCH = Path(os.environ.get("CRAFTED_PATCH", "crafted_patch"))
MIB = 1 << 20
CAP = 64 * MIB


def run_capped(*args: str, data: int = CAP, stack: int | None = None
               ) -> subprocess.CompletedProcess:
    def limit():
        resource.setrlimit(resource.RLIMIT_DATA, (data, data))
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return subprocess.run([str(TOOL), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=240, preexec_fn=limit)


def tree_state(root: Path) -> dict[str, str]:
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file()
            else "dir" for p in sorted(root.rglob("*"))}


@pytest.fixture(scope="module")
def many_files_patch(tmp_path_factory) -> Path:
    patch = tmp_path_factory.mktemp("patch") / "many-empty-files.tlp"
    made = subprocess.run([str(CRAFTED_PATCH), "many-empty-files", "808000", "1000", str(patch)],
                          capture_output=True, text=True, timeout=240)
    assert made.returncode == 0, made.stderr
    return patch


@pytest.mark.parametrize("command", ["check", "apply"])
@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_a_run_out_of_memory_says_so_and_leaves_the_directory(tmp_path, many_files_patch,
                                                              command, as_json):
    install = tmp_path / "install"
    install.mkdir()
    (install / "save.dat").write_bytes(b"the player's")
    before = tree_state(install)
    result = run_capped(command, str(many_files_patch), str(install), "--no-progress",
                        *(["--json"] if as_json else []))
    line = (f"tilv2patch {command}: not enough memory while "
            f"{'applying' if command == 'apply' else 'checking'} {many_files_patch} "
            f"{'to' if command == 'apply' else 'against'} {install}; {install} is as it was")
    assert result.returncode == 1, (result.returncode, result.stderr[-2000:])
    assert result.stderr.strip().splitlines()[-1] == line, result.stderr[-2000:]
    assert "terminate" not in result.stderr
    if as_json:
        outcome = json.loads(result.stdout)
        assert outcome == {"command": command, "ok": False, "error": line}
    assert tree_state(install) == before


BUILD_CASES = [
    # (what, files of the old tree, data cap, stack limit, extra options, the line begins)
    ("a delta larger than the cap", {"big.bin": 40 * MIB}, CAP, None, [],
     "tilv2patch build: not enough memory while "),
    # A thread's stack is as large as the stack limit and counts against the data cap: with the
    # limit above the cap no thread can be started, while the process's own stack is not held
    # to the cap.
    ("no room for a thread's stack", {f"f{i}.bin": 100_000 for i in range(8)}, 256 * MIB,
     512 * MIB, ["--threads", "4"],
     "tilv2patch build: not enough memory to start a thread while "),
]


@pytest.mark.parametrize("what,files,data,stack,options,begins", BUILD_CASES,
                         ids=[c[0] for c in BUILD_CASES])
def test_a_build_out_of_memory_says_so_and_writes_nothing(tmp_path, what, files, data, stack,
                                                          options, begins):
    old, new = tmp_path / "old", tmp_path / "new"
    old.mkdir()
    new.mkdir()
    for name, size in files.items():
        content = os.urandom(size)
        (old / name).write_bytes(content)
        (new / name).write_bytes(content + b"more at the end")
    trees = {tree: tree_state(tree) for tree in (old, new)}
    output = tmp_path / "out" / "patch.tlp"
    output.parent.mkdir()
    result = run_capped("build", str(old), str(new), "-o", str(output), "--no-progress",
                        *options, data=data, stack=stack)
    assert result.returncode == 1, (result.returncode, result.stderr[-2000:])
    assert result.stderr.strip().splitlines()[-1].startswith(begins), result.stderr[-2000:]
    assert list(output.parent.iterdir()) == []  # no patch, no partial files
    assert {tree: tree_state(tree) for tree in trees} == trees
