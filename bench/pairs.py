"""The pairs: the table of the corpus's pairs (bench/corpus.sh lays them out), which of them a
run takes, and how one pair is run: the trees each tool is given, the jobs of a single-version
pair, and the multi-version sets against the single patches of each tool."""

from __future__ import annotations

import os
import shutil
import sys
import tarfile
from pathlib import Path

from measure import Measure, Row, same_file
from peers import (HDIFFPATCH, PEER_TAGS, PEERS, HdiffJob, Job, OursJob, PeerJob, WineJob,
                   tool_supports_multiple_old, wine_ready)
from settings import RUNS, SKIP

# The standard pairs in table order, with the file name each single-file pair gets in the trees
# our tool works on (the names an update would carry). esb-multi and game-multi are the
# multi-version sets.
STANDARD = {
    "esb-near": "esbuild.exe",
    "esb-far": "esbuild.exe",
    "swc-far": "swc.win32-ia32-msvc.node",
    "rollup-far": "rollup.win32-ia32-msvc.node",
    "esb64-near": "esbuild.exe",
    "esb64-far": "esbuild.exe",
    "swc64-far": "swc.win32-x64-msvc.node",
    "elf-far": "esbuild",
    "ts-js": "typescript.js",
    "js-far": "typescript.js",
    "ts-far": "typescript.js",
    "ts-tree": None,
    "exe-far": "chromium",
    "game-synth": "game.pak",
    "esb-multi": "esbuild.exe",
    "game-multi": "game.pak",
}
MULTI = ("esb-multi", "game-multi")
LARGE = {"gen-1g": "objects.package", "gen-4.5g": "objects.package"}


def chosen_pairs() -> dict[str, str | None]:
    """The pairs of this run: BENCH_PAIRS, or the standard ones and the large ones asked for."""
    known = {**STANDARD, **LARGE}
    wanted = os.environ.get("BENCH_PAIRS", "").replace(",", " ").split()
    if wanted:
        unknown = [p for p in wanted if p not in known]
        if unknown:
            sys.exit(f"bench: unknown pairs {' '.join(unknown)}; known: {' '.join(known)}")
        return {p: known[p] for p in known if p in wanted}
    pairs = dict(STANDARD)
    large = os.environ.get("BENCH_LARGE", "").strip().lower()
    if large in ("1", "yes", "true", "all"):
        pairs.update(LARGE)
    elif large == "1g":
        pairs["gen-1g"] = LARGE["gen-1g"]
    return pairs


def covered_groups(pairs: dict, skipped: list[str]) -> list[str]:
    """The groups of pairs this run measured whole (the large group: at least the 1 GiB pair;
    its 4.5 GiB pair is optional)."""
    ran = set(pairs) - set(skipped)
    groups = []
    if set(STANDARD) <= ran:
        groups.append("standard")
    if "gen-1g" in ran:
        groups.append("large")
    return groups


def tree_of(path: Path, name: str, into: Path) -> Path:
    """A one-file tree holding PATH as NAME (a hard link where the file system allows)."""
    into.mkdir(parents=True, exist_ok=True)
    path = path.resolve()
    target = into / name
    if not target.exists():
        try:
            os.link(path, target)
        except OSError:
            shutil.copyfile(path, target)
    return into


# ---- running one pair --------------------------------------------------------------------------

def changed_files_tar(old_tree: Path, new_tree: Path, into: Path) -> Path:
    """A tar of the files of NEW_TREE that are new or differ from OLD_TREE."""
    tar_path = into / "changed.tar"
    with tarfile.open(tar_path, "w", format=tarfile.GNU_FORMAT) as archive:
        for path in sorted(p for p in new_tree.rglob("*") if p.is_file()):
            relative = path.relative_to(new_tree)
            before = old_tree / relative
            if before.is_file() and same_file(before, path):
                continue
            info = archive.gettarinfo(str(path), arcname=str(relative))
            info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
            with open(path, "rb") as content:
                archive.addfile(info, content)
    return tar_path


def jobs_for(pair: str, source: Path, work: Path, file_name: str | None) -> list[Job]:
    """The rows and jobs of one single-version pair."""
    old, new = source / "old", source / "new"
    new_bytes = new.stat().st_size
    if (source / "olddir").is_dir():
        old_tree, new_tree = source / "olddir", source / "newdir"
        new_bytes = sum(p.stat().st_size for p in new_tree.rglob("*") if p.is_file())
    else:
        old_tree = tree_of(old, file_name, work / "oldtree")
        new_tree = tree_of(new, file_name, work / "newtree")
    jobs: list[Job] = []
    if "tilv2patch" not in SKIP:
        ours = OursJob(Row(pair, "tilv2patch", new_bytes=new_bytes), work, [old_tree], new_tree)
        jobs.append(ours)
        if "wine" not in SKIP and wine_ready():
            jobs.append(WineJob(Row(pair, "tilv2patch.dll (Wine)", new_bytes=new_bytes), work,
                                [old_tree], new_tree, ours))
    for name in PEERS:
        tag = PEER_TAGS[name]
        if tag in SKIP:
            continue
        if tag == "hdiffpatch":
            if HDIFFPATCH:
                tree = (source / "olddir").is_dir()
                row = Row(pair, name + (" (on the trees)" if tree else ""), peer=True,
                          new_bytes=new_bytes)
                jobs.append(HdiffJob(row, work, old_tree if tree else old,
                                     new_tree if tree else new))
            continue
        label = name + (" (on tar)" if (source / "olddir").is_dir() else "")
        jobs.append(PeerJob(Row(pair, label, peer=True, new_bytes=new_bytes), work, old, new, tag))
    if "whole" not in SKIP:
        if (source / "olddir").is_dir():
            whole_new = changed_files_tar(old_tree, new_tree, work)
            label, note = "zstd -19, changed files", "tar of the changed and added files"
        else:
            whole_new, label, note = new, "zstd -19, whole file", ""
        job = PeerJob(Row(pair, label, new_bytes=new_bytes, note=note), work, new, whole_new,
                      "whole")
        jobs.append(job)
    return jobs


def run_jobs(jobs: list[Job]) -> None:
    for job in jobs:
        job.build()
    # The applies interleave, one tool beside the other in each round.
    for index in range(RUNS):
        for job in jobs:
            job.apply_once(index)
    for job in jobs:
        if isinstance(job, WineJob):
            job.finish(job.ours.row)
        if job.row.build and not job.row.build.ok and not job.row.check:
            job.row.check = "no patch"


def run_pair(pair: str, source: Path, work: Path, file_name: str | None) -> list[Row]:
    jobs = jobs_for(pair, source, work, file_name)
    run_jobs(jobs)
    return [job.row for job in jobs]


def run_multi(pair: str, source: Path, work: Path, file_name: str) -> list[Row]:
    """The multi-version set: one patch that serves three old builds, against three single
    patches of each tool (sizes and build times summed; apply figures of the slowest old) and
    the whole new file."""
    olds = sorted(source.glob("old.*"))
    new = source / "new"
    new_bytes = new.stat().st_size
    new_tree = tree_of(new, file_name, work / "newtree")
    old_trees = [tree_of(old, file_name, work / f"oldtree.{i}") for i, old in enumerate(olds, 1)]
    rows: list[Row] = []
    label = f"tilv2patch, one patch for {len(olds)} olds"
    if "tilv2patch" not in SKIP:
        if tool_supports_multiple_old():
            multi = OursJob(Row(pair, label, new_bytes=new_bytes), work / "multi", old_trees,
                            new_tree)
            multi.work.mkdir(parents=True, exist_ok=True)
            run_jobs([multi])
            rows.append(multi.row)
        else:
            rows.append(Row(pair, label, new_bytes=new_bytes, check="not supported yet",
                            note="the builder takes one old tree"))
    singles: dict[str, list[Row]] = {}
    for i, old in enumerate(olds, 1):
        sub = work / f"single.{i}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / "old").symlink_to(old.resolve())
        (sub / "new").symlink_to(new.resolve())
        jobs = [job for job in jobs_for(pair, sub, sub, file_name)
                if not isinstance(job, WineJob) and not job.row.tool.startswith("zstd -19, ")]
        run_jobs(jobs)
        for job in jobs:
            singles.setdefault(job.row.tool, []).append(job.row)
    ours = singles.get("tilv2patch", [])
    if rows and rows[0].patch_bytes and ours and all(p.patch_bytes for p in ours):
        largest = max(p.patch_bytes for p in ours)
        rows[0].note = (f"{rows[0].patch_bytes / largest:.3f}x our largest single patch "
                        f"({largest:,} B)")
    for tool, parts in singles.items():
        rows.append(summed(pair, f"{tool}, {len(parts)} single patches", parts,
                           peer=parts[0].peer))
    if "whole" not in SKIP:
        whole = PeerJob(Row(pair, "zstd -19, whole file", new_bytes=new_bytes), work, new, new,
                        "whole")
        run_jobs([whole])
        rows.append(whole.row)
    return rows


def summed(pair: str, tool: str, parts: list[Row], peer: bool) -> Row:
    row = Row(pair, tool, peer=peer, new_bytes=parts[0].new_bytes)
    builds = [p.build for p in parts]
    if all(p.patch_bytes is not None for p in parts) and all(b and b.ok for b in builds):
        row.patch_bytes = sum(p.patch_bytes for p in parts)
        row.build = Measure("ok", sum(b.seconds for b in builds),
                            max(b.peak_mb for b in builds))
    else:
        row.build = next((b for b in builds if b and not b.ok), Measure("failed"))
    # The apply of the slowest old build: what one player waits for at most.
    slowest = max(parts, key=lambda p: p.apply_seconds() or float("inf"))
    row.applies = slowest.applies
    checks = {p.check for p in parts}
    row.check = "ok" if checks == {"ok"} else ", ".join(sorted(checks - {"ok"}))
    return row
