"""Faults injected into the real release tool: `tilv2patch apply` runs under fault_shim.so,
which kills it before or after its Nth file-changing call, tears its Nth write, or fails the
Nth call with EIO or ENOSPC, or the Nth directory flush with EIO. Each point of a clean apply
of a small real patch is tried in each mode, on a fresh copy of the old tree:

  * the faulted run ends with the old tree byte for byte (it failed and rolled back), or with
    the new one (the fault hit the tidying after the commit); a run that was killed, or that
    says its rollback failed, may leave its journal and its staged files and backups;
  * a second run without a fault then leaves the new tree byte for byte, nothing else.

The tool is the optimised build (TILV2_FAULT_TOOL), the library TILV2_FAULT_SHIM.
"""

from __future__ import annotations

import hashlib
import os
import random
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2_FAULT_TOOL", "tilv2patch"))
SHIM = Path(os.environ.get("TILV2_FAULT_SHIM", "fault_shim.so"))

JOURNAL, LOCK = "tilv2patch.journal", "tilv2patch.lock"
ENGINE_SUFFIXES = (".~tlnew", ".~tlold")


def engine_file(relative: str) -> bool:
    """A name the engine writes beside the game's files: journal, lock, staged, backup."""
    return relative in (JOURNAL, LOCK) or relative.endswith(ENGINE_SUFFIXES)


def data(seed: int, size: int) -> bytes:
    return random.Random(seed).randbytes(size)


def later(content: bytes, seed: int) -> bytes:
    """A later build of content: a few overwrites and an insertion, so the patch is a delta."""
    rng = random.Random(seed)
    out = bytearray(content)
    for _ in range(4):
        at = rng.randrange(len(out) - 64)
        out[at:at + 32] = rng.randbytes(32)
    out[len(out) // 2:len(out) // 2] = rng.randbytes(700)
    return bytes(out)


OLD_TREE = {
    "objects.package": data(1, 96 * 1024),   # patched by a delta
    "readme.txt": b"The Tilv 2, build 1\n",  # replaced
    "TLBin/tilv2.exe": data(2, 3000),        # replaced, committed last
    "TLBin/unchanged.dll": data(3, 2000),
    "delete.me": b"only in the old build\n",
    "gone/inner/f.txt": b"a directory that goes\n",
    "data/keep.txt": b"unchanged\n",
}
NEW_TREE = {
    **{k: v for k, v in OLD_TREE.items() if k not in ("delete.me", "gone/inner/f.txt")},
    "objects.package": later(OLD_TREE["objects.package"], 4),
    "readme.txt": b"The Tilv 2, build 2 with more words\n",
    "TLBin/tilv2.exe": data(5, 3100),
    "added.txt": b"new in build 2\n",
    "fresh/sub/n.txt": b"in a new directory\n",
}


def write_tree(root: Path, files: dict[str, bytes]) -> Path:
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


def snapshot(root: Path) -> dict[str, str]:
    """Every entry under root: relative path -> "dir" or the SHA-256 of the file."""
    entries = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root).as_posix()
        entries[relative] = ("dir" if path.is_dir() and not path.is_symlink()
                             else hashlib.sha256(path.read_bytes()).hexdigest())
    return entries


def differences(have: dict[str, str], want: dict[str, str]) -> list[str]:
    problems = [f"missing {p}" for p in sorted(want.keys() - have.keys())]
    problems += [f"unexpected {p}" for p in sorted(have.keys() - want.keys())]
    problems += [f"differs {p}" for p in sorted(want.keys() & have.keys()) if have[p] != want[p]]
    return problems


@dataclass(frozen=True)
class Call:
    number: int
    operation: str
    path: str


@dataclass(frozen=True)
class Release:
    old: Path
    patch: Path
    old_snapshot: dict[str, str]
    new_snapshot: dict[str, str]
    calls: list[Call]  # the file-changing calls of a clean apply


def apply(patch: Path, tree: Path, **fault: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, LD_PRELOAD=str(SHIM))
    for name, value in fault.items():
        env[f"TILV2_FAULT_{name.upper()}"] = value
    return subprocess.run([str(TOOL), "apply", str(patch), str(tree)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def release(tmp_path_factory) -> Release:
    if not TOOL.is_file() or not SHIM.is_file():
        pytest.fail(f"missing {TOOL} or {SHIM}: build the native-release tool and the native tree")
    work = tmp_path_factory.mktemp("release")
    old = write_tree(work / "old", OLD_TREE)
    new = write_tree(work / "new", NEW_TREE)
    patch = work / "update.tlp"
    subprocess.run([str(TOOL), "build", str(old), str(new), "-o", str(patch), "--threads", "2"],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    # A clean apply under the library, counting its calls.
    tree, log = work / "clean", work / "clean.log"
    shutil.copytree(old, tree)
    result = apply(patch, tree, log=str(log))
    assert result.returncode == 0, result.stdout + result.stderr
    assert snapshot(tree) == snapshot(new)
    calls = []
    for line in log.read_text().splitlines():
        number, operation, path = line.split("\t", 2)
        calls.append(Call(int(number), operation, path))
    assert [c.number for c in calls] == list(range(1, len(calls) + 1))
    return Release(old, patch, snapshot(old), snapshot(new), calls)


def fault_points(mode: str, calls: list[Call]) -> list[int]:
    if mode == "torn":
        return [c.number for c in calls if c.operation in ("write", "pwrite")]
    if mode == "eio-dirsync":  # numbered among the directory flushes
        return list(range(1, 1 + sum(c.operation == "fsync-dir" for c in calls)))
    return [c.number for c in calls]


def try_point(release: Release, work: Path, mode: str, point: int) -> tuple[str, list[str]]:
    """Runs one faulted apply and the clean run after it. Returns how the faulted run ended
    ("old", "new", "kept journal") and the problems found."""
    tree = work / f"{mode}-{point}"
    shutil.copytree(release.old, tree)
    faulted = apply(release.patch, tree, mode=mode, at=str(point))
    said = faulted.stdout + faulted.stderr
    have = snapshot(tree)
    problems = []
    if faulted.returncode == 0:
        ended = "new"
        # The tidying after the commit may have failed: the journal then stays, and with it
        # backups and directories to remove, for the next run to remove.
        kept = JOURNAL in have
        game = {p: h for p, h in have.items() if not engine_file(p)
                and not (kept and h == "dir" and p not in release.new_snapshot)}
        left = sorted(p for p in have if engine_file(p))
        problems += differences(game, release.new_snapshot)
        if left and JOURNAL not in have and left != [LOCK]:
            problems.append(f"left {left} without its journal")
    elif faulted.returncode == 1 and "kRollbackFailed" not in said:
        ended = "old"
        problems += differences(have, release.old_snapshot)
        if "the directory is as it was" not in said:
            problems.append("a failure that does not say the directory is as it was")
    elif faulted.returncode == 1 or (faulted.returncode == -9 and mode in KILLS):
        ended = "kept journal"
        if faulted.returncode == 1 and JOURNAL not in have:
            problems.append("rollback failed and no journal was kept")
    else:
        ended = f"exit {faulted.returncode}"
        problems.append(f"unexpected exit {faulted.returncode}")
    if mode in KILLS and faulted.returncode != -9:
        problems.append("the process was not killed at this point")

    again = apply(release.patch, tree)
    if again.returncode != 0:
        problems.append(f"the run after the fault failed: {again.stdout.strip()}")
    problems += [f"after the second run: {p}"
                 for p in differences(snapshot(tree), release.new_snapshot)]
    if problems:
        problems.insert(0, f"faulted run said: {said.strip()}")
    else:
        shutil.rmtree(tree)
    return ended, problems


KILLS = ("kill-before", "kill-after", "torn")
MODES = (*KILLS, "eio", "enospc", "eio-dirsync")


@pytest.mark.parametrize("mode", MODES)
def test_every_fault_point_ends_old_or_new_then_new(release, tmp_path, mode, capsys):
    points = fault_points(mode, release.calls)
    assert points
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        outcomes = list(pool.map(lambda n: (n, *try_point(release, tmp_path, mode, n)), points))
    failures = [f"{mode} at call {n} ({describe(release, mode, n)}):\n  " + "\n  ".join(problems)
                for n, _, problems in outcomes if problems]
    ends = {}
    for _, ended, _ in outcomes:
        ends[ended] = ends.get(ended, 0) + 1
    with capsys.disabled():
        print(f"\nfault {mode}: {len(points)} points of {len(release.calls)} calls; faulted run "
              f"ended {ends}; {len(points) - len(failures)} survived")
    assert not failures, "\n".join(failures)


def describe(release: Release, mode: str, point: int) -> str:
    if mode == "eio-dirsync":
        syncs = [c for c in release.calls if c.operation == "fsync-dir"]
        before = release.calls[syncs[point - 1].number - 2]
        return f"directory flush after {before.operation} {before.path}"
    call = release.calls[point - 1]
    return f"{call.operation} {call.path}"


def try_recovery_kills(release: Release, work: Path, point: int) -> tuple[int, list[str]]:
    """Kills a run after its call `point`, then kills the next run after each call of its
    recovery in turn; a third run must leave the new tree. Returns the recovery calls tried."""
    problems, tried = [], 0
    for recovery_call in range(2, 1000):  # call 1 takes the lock
        tree = work / f"recovery-{point}-{recovery_call}"
        shutil.copytree(release.old, tree)
        apply(release.patch, tree, mode="kill-after", at=str(point))
        if JOURNAL not in snapshot(tree):
            shutil.rmtree(tree)
            break  # nothing for a later run to recover
        log = work / f"recovery-{point}-{recovery_call}.log"
        second = apply(release.patch, tree, mode="kill-after", at=str(recovery_call), log=str(log))
        calls = [line.split("\t") for line in log.read_text().splitlines()]
        if second.returncode != -9 or calls[-1][2].endswith(JOURNAL):
            shutil.rmtree(tree)
            break  # past the recovery: the new run's own journal
        tried += 1
        third = apply(release.patch, tree)
        have = snapshot(tree)
        if third.returncode != 0 or have != release.new_snapshot:
            problems.append(f"kill after call {point}, then after recovery call {recovery_call} "
                            f"({calls[-1][1]} {calls[-1][2]}): {third.stdout.strip()} "
                            f"{differences(have, release.new_snapshot)}")
        else:
            shutil.rmtree(tree)
    return tried, problems


def test_kill_during_recovery_then_new(release, tmp_path, capsys):
    points = fault_points("kill-after", release.calls)
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        outcomes = list(pool.map(lambda n: try_recovery_kills(release, tmp_path, n), points))
    tried = sum(t for t, _ in outcomes)
    failures = [p for _, problems in outcomes for p in problems]
    assert tried > len(points)
    with capsys.disabled():
        print(f"\nfault kill during recovery: {tried} points; {tried - len(failures)} survived")
    assert not failures, "\n".join(failures)
