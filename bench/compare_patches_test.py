"""scripts/compare-patches.sh on a small made-up corpus with the real tool: identical patches
are said to be so, and a patch that differs, a build that fails and a pair that is missing each
make the run fail and are named on their pair's line."""

import os
import random
import stat
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parent.parent
SCRIPT = TOP / "scripts" / "compare-patches.sh"
TOOL = os.environ.get("TILV2PATCH", str(TOP / "build" / "native" / "tools" / "tilv2patch"
                                        / "tilv2patch"))


def content(seed: int, size: int = 20000) -> bytes:
    return random.Random(seed).randbytes(size)


def edited(data: bytes, seed: int) -> bytes:
    """DATA with a few bytes changed, as a new build of it would be."""
    rng = random.Random(seed)
    out = bytearray(data)
    for _ in range(20):
        out[rng.randrange(len(out))] = rng.randrange(256)
    return bytes(out)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A corpus of three pairs, one of each kind the script builds: a single file (esb-near), two
    trees (ts-tree) and a multi-version set (esb-multi)."""
    root = tmp_path_factory.mktemp("data")
    corpus = root / "corpus"
    base = content(1)
    single = corpus / "esb-near"
    single.mkdir(parents=True)
    (single / "old").write_bytes(base)
    (single / "new").write_bytes(edited(base, 2))
    tree = corpus / "ts-tree"
    for side, seed in (("olddir", 3), ("newdir", 4)):
        (tree / side / "lib").mkdir(parents=True)
        (tree / side / "lib" / "a.js").write_bytes(edited(base, seed))
        (tree / side / "b.js").write_bytes(content(5))
    (tree / "newdir" / "c.js").write_bytes(content(6))
    multi = corpus / "esb-multi"
    multi.mkdir()
    for i in (1, 2, 3):
        (multi / f"old.{i}").write_bytes(edited(base, 10 + i))
    (multi / "new").write_bytes(edited(base, 20))
    for pair in (single, tree, multi):
        (pair / ".complete").write_text("")
    return root


def program(path: Path, text: str) -> Path:
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def compare(old: str, new: str, data: Path, *pairs: str):
    run = subprocess.run(["bash", str(SCRIPT), old, new, str(data), *pairs], capture_output=True,
                         text=True, timeout=600)
    lines = {line.split()[0]: line.split(None, 3)[1:] for line in run.stdout.splitlines()[1:]}
    return run.returncode, lines, run.stderr


def test_the_same_tool_twice_gives_identical_patches_on_every_kind_of_pair(data):
    code, lines, err = compare(TOOL, TOOL, data, "esb-near", "ts-tree", "esb-multi")
    assert code == 0, err
    assert sorted(lines) == ["esb-multi", "esb-near", "ts-tree"]
    for pair, (old_bytes, new_bytes, verdict) in lines.items():
        assert verdict == "yes" and old_bytes == new_bytes and int(old_bytes) > 0, pair


@pytest.mark.parametrize("wrapper, verdict", [
    # The patch written with one more byte at its end: the same size no longer.
    ('"$REAL" "$@" || exit; while [ "$1" != -o ]; do shift; done; printf x >>"$2"\n',
     "no (the sizes differ)"),
    # The same size, one byte changed: found by its content alone.
    ('"$REAL" "$@" || exit; while [ "$1" != -o ]; do shift; done\n'
     'python3 -c "import sys; p = sys.argv[1]; b = bytearray(open(p, \'rb\').read()); '
     'b[20] ^= 1; open(p, \'wb\').write(b)" "$2"\n',
     "no (first difference at byte 21)"),
    ('echo "cannot read the tree" >&2; exit 1\n', "new build failed: cannot read the tree"),
], ids=["longer", "one byte", "build fails"])
def test_a_different_or_failed_patch_fails_the_run_and_names_its_pair(data, tmp_path, monkeypatch,
                                                                      wrapper, verdict):
    monkeypatch.setenv("REAL", TOOL)
    new_tool = program(tmp_path / "tilv2patch", wrapper)
    code, lines, err = compare(TOOL, str(new_tool), data, "esb-near", "ts-tree")
    assert code == 1, err
    for pair in ("esb-near", "ts-tree"):
        assert lines[pair][2].startswith(verdict), lines[pair]


def test_a_pair_missing_from_the_corpus_fails_the_run(data):
    code, lines, err = compare(TOOL, TOOL, data, "esb-near", "js-far")
    assert code == 1, err
    assert lines["esb-near"][2] == "yes"
    assert lines["js-far"] == ["-", "-", "not in the corpus"]


@pytest.mark.parametrize("args, message", [
    (["no-such-tool-or-commit", TOOL, "DATA"], "neither a runnable tool nor a commit"),
    ([TOOL, TOOL, "DATA", "no-such-pair"], "unknown pairs no-such-pair"),
    ([TOOL, TOOL, "/nonexistent"], "no corpus in /nonexistent/corpus"),
    ([TOOL, TOOL], "usage:"),
])
def test_usage_errors_exit_2(data, args, message):
    args = [str(data) if a == "DATA" else a for a in args]
    run = subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 2 and message in run.stderr, run.stderr
