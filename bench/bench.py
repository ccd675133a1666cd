"""The patch benchmark: tilv2patch against HDiffPatch, bsdiff, xdelta3 and zstd --patch-from.

Runs every tool's builder and applier on each pair of the corpus that bench/corpus.sh lays out,
checks every output byte for byte against the new side, and prints one table: patch bytes and
their share of the new size, build time and peak memory, apply time and peak memory, each with
its ratio to the best of the peers. Writes the table with the machine it ran on to
docs/performance.md (bench/report.py renders it). Not a test: it asserts nothing about speed.

usage: python3 bench/bench.py      (bench/run.sh and `make bench` call it; settings below)

Settings (environment):
  BENCH_DATA     where bench/corpus.sh put the corpus (default build/bench; pairs in corpus/)
  BENCH_PAIRS    pairs to run, separated by blanks or commas (default: the standard corpus).
                 A run rewrites the part of docs/performance.md of each group of pairs it
                 covers whole (the standard pairs; the large ones); any other run writes its
                 markdown to build/bench/performance.md.
  BENCH_LARGE    1: also the generated 1 GiB and 4.5 GiB pairs; 1g: the 1 GiB pair only
  BENCH_RUNS     apply runs per tool, the median is reported (default 3)
  BENCH_THREADS  threads for our builder and zstd (default: all cores)
  BENCH_MEM_MB   memory cap per command in MB (default 60% of the machine's memory)
  BENCH_TIMEOUT  time cap per command in seconds (default 1800)
  BENCH_SKIP     tools to leave out, any of: tilv2patch wine hdiffpatch bsdiff xdelta3 zstd whole
  BENCH_HDIFFPATCH  a folder holding HDiffPatch's hdiffz and hpatchz (built from its public
                 source); without it that peer is left out and the report says so
"""

from __future__ import annotations

import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import report  # noqa: E402  (the module beside this one)

TOP = Path(__file__).resolve().parent.parent
BUILD = TOP / "build"
TOOL = BUILD / "native-release" / "tools" / "tilv2patch" / "tilv2patch"
LIBRARY = BUILD / "win32" / "tilv2patch.dll"
UPDATER = BUILD / "win32" / "updater.exe"
DLL_APPLY = BUILD / "win32" / "bench" / "dll_apply" / "dll_apply.exe"
WINE_PREFIX = BUILD / "wine" / "bench-patch"

# The standard pairs in table order, with the file name each single-file pair gets in the trees
# our tool works on (the names an update would carry). esb-multi and game-multi are the
# multi-version sets.
STANDARD = {
    "esb-near": "esbuild.exe",
    "esb-far": "esbuild.exe",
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
PEERS = ("HDiffPatch", "bsdiff", "xdelta3 -9", "zstd -19 --patch-from")


def env_int(name: str, default: int) -> int:
    value = os.environ.get(name, "").strip()
    return int(value) if value else default


def memory_total_mb() -> int:
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    return 8192


RUNS = max(1, env_int("BENCH_RUNS", 3))
THREADS = max(1, env_int("BENCH_THREADS", os.cpu_count() or 1))
MEM_CAP_MB = env_int("BENCH_MEM_MB", memory_total_mb() * 6 // 10)
TIME_CAP_S = env_int("BENCH_TIMEOUT", 1800)
SKIP = set(os.environ.get("BENCH_SKIP", "").replace(",", " ").split())


def hdiffpatch_folder() -> tuple[Path | None, str]:
    """HDiffPatch's folder from BENCH_HDIFFPATCH, or None and why the peer is left out. A
    folder that is given but lacks either program is an error: the run would not be the one
    asked for."""
    if "hdiffpatch" in SKIP:
        return None, "HDiffPatch left out (BENCH_SKIP)"
    value = os.environ.get("BENCH_HDIFFPATCH", "").strip()
    if not value:
        return None, "HDiffPatch left out: no BENCH_HDIFFPATCH folder given"
    folder = Path(value).expanduser().resolve()
    for program in ("hdiffz", "hpatchz"):
        if not os.access(folder / program, os.X_OK):
            sys.exit(f"bench: BENCH_HDIFFPATCH: no runnable {program} in {folder}")
    return folder, ""


HDIFFPATCH, HDIFFPATCH_ABSENT = hdiffpatch_folder()
# HDiffPatch's settings that made its smallest patches: its suffix-array matcher (-m-6) and its
# block-hash matcher (-s-64), each with LZMA2 and one compressed step (-SD); the smaller wins.
HDIFF_VARIANTS = (("-m-6",), ("-s-64",))
HDIFF_OPTIONS = ("-SD", "-c-lzma2-9-16m", "-f")


# ---- running one command under caps ----------------------------------------------------------

@dataclass
class Measure:
    status: str  # "ok", "out of memory", "too slow", "failed (exit N)"
    seconds: float = 0.0
    peak_mb: float = 0.0
    user: float = 0.0
    system: float = 0.0
    stdout: str = ""

    @property
    def ok(self) -> bool:
        return self.status == "ok"


def session_rss_kb(session: int) -> int:
    """Resident memory of every process in a session, in KiB."""
    total = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:  # fields[3] is the session id (field 6 of stat)
                continue
            with open(f"/proc/{entry.name}/statm") as statm:
                total += int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
        except (OSError, IndexError, ValueError):
            continue
    return total


def run(command: list[str], log: Path, env: dict | None = None) -> Measure:
    """Runs COMMAND under /usr/bin/time -v in a session of its own. The whole session is
    killed when its resident memory passes the cap ("out of memory") or its time the cap
    ("too slow"). Wall time is measured here; peak memory and CPU times come from time(1)."""
    timing = log.with_suffix(".time")
    with open(log, "wb") as out_file, open(log.with_suffix(".err"), "wb") as err_file:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-v", "-o", str(timing), *command],
                                   stdout=out_file, stderr=err_file, env=env,
                                   start_new_session=True)
        verdict = None
        while process.poll() is None:
            elapsed = time.perf_counter() - start
            if elapsed > TIME_CAP_S:
                verdict = "too slow"
            elif elapsed > 0.2 and session_rss_kb(process.pid) > MEM_CAP_MB * 1024:
                verdict = "out of memory"
            if verdict:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                break
            time.sleep(0.005 if elapsed < 0.2 else 0.1)
        seconds = time.perf_counter() - start
    if verdict:
        return Measure(verdict, seconds)
    fields = {}
    if timing.exists():
        for line in timing.read_text(errors="replace").splitlines():
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    code = process.returncode
    if code != 0:
        error = log.with_suffix(".err").read_text(errors="replace")
        oom = "memory" in error.lower() or "cannot allocate" in error.lower()
        return Measure("out of memory" if oom else f"failed (exit {code})", seconds)
    return Measure("ok", seconds,
                   peak_mb=int(fields.get("Maximum resident set size (kbytes)", "0")) / 1024,
                   user=float(fields.get("User time (seconds)", "0")),
                   system=float(fields.get("System time (seconds)", "0")),
                   stdout=log.read_text(errors="replace"))


# ---- results ------------------------------------------------------------------------------------

@dataclass
class Row:
    pair: str
    tool: str
    group: str = "standard"
    peer: bool = False
    patch_bytes: int | None = None
    new_bytes: int = 0
    build: Measure | None = None
    applies: list[Measure] = field(default_factory=list)
    check: str = ""  # "ok", "MISMATCH", or why there was nothing to check
    note: str = ""

    def apply_status(self) -> str:
        bad = [m.status for m in self.applies if not m.ok]
        return bad[0] if bad else ("ok" if self.applies else "")

    def apply_seconds(self) -> float | None:
        good = [m.seconds for m in self.applies if m.ok]
        return statistics.median(good) if good and len(good) == len(self.applies) else None

    def apply_peak_mb(self) -> float | None:
        good = [m.peak_mb for m in self.applies if m.ok]
        return max(good) if good and len(good) == len(self.applies) else None

    def to_json(self) -> dict:
        data = asdict(self)
        data["apply_seconds"] = self.apply_seconds()
        data["apply_peak_mb"] = self.apply_peak_mb()
        data["apply_status"] = self.apply_status()
        return data


def same_file(a: Path, b: Path) -> bool:
    return subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


def same_tree(a: Path, b: Path) -> bool:
    return subprocess.run(["diff", "-r", "--no-dereference", str(a), str(b)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def window_log(*paths: Path) -> int:
    """zstd's --long window: covers the larger file, 2^27 at least, 2^31 at most."""
    size = max(p.stat().st_size for p in paths)
    bits = 27
    while (1 << bits) < size and bits < 31:
        bits += 1
    return bits


def xdelta_window(old: Path) -> int:
    """xdelta3's source window: the whole old file where it may (its limit is 2 GiB), and
    never below its default of 64 MiB."""
    size = old.stat().st_size
    window = 1 << 26
    while window < size and window < (1 << 31):
        window <<= 1
    return window


# ---- one tool on one pair ------------------------------------------------------------------------

class Job:
    """One tool on one old -> new pair: a build, then applies run one at a time by the caller
    (so the tools' applies interleave), each output checked against the new side."""

    def __init__(self, row: Row, work: Path):
        self.row = row
        self.work = work
        self.patch: Path | None = None

    def build(self) -> None: ...
    def apply_once(self, index: int) -> None: ...


def all_ok(measures: list[Measure]) -> bool:
    """False once a run failed or passed a cap: such a tool is not run again on the pair."""
    return all(m.ok for m in measures)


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


def fresh_copy(tree: Path, into: Path) -> None:
    if into.exists():
        shutil.rmtree(into)
    subprocess.run(["cp", "-a", str(tree), str(into)], check=True)


def tool_supports_multiple_old() -> bool:
    result = subprocess.run([str(TOOL), "build", "--help"], capture_output=True, text=True)
    return "--old" in result.stdout + result.stderr


class OursJob(Job):
    log_name = "tilv2"

    def __init__(self, row: Row, work: Path, olds: list[Path], new_tree: Path):
        super().__init__(row, work)
        self.olds, self.new_tree = olds, new_tree

    def build(self) -> None:
        self.patch = self.work / "tilv2.patch"
        if len(self.olds) == 1:
            command = [str(TOOL), "build", str(self.olds[0]), str(self.new_tree)]
        else:
            command = [str(TOOL), "build"]
            for old in self.olds:
                command += ["--old", str(old)]
            command.append(str(self.new_tree))
        command += ["-o", str(self.patch), "--threads", str(THREADS)]
        self.row.build = run(command, self.work / "tilv2-build.log")
        if self.row.build.ok:
            self.row.patch_bytes = self.patch.stat().st_size

    def apply_once(self, index: int) -> None:
        if not self.row.build or not self.row.build.ok or not all_ok(self.row.applies):
            return
        target = self.work / f"{self.log_name}-apply"
        # Each old build in turn; a multi-version patch is applied to every one it serves.
        for old in self.olds:
            fresh_copy(old, target)
            measure = run(self.apply_command(target), self.work / f"{self.log_name}-apply.log",
                          self.apply_env())
            self.row.applies.append(measure)
            if index == 0 and measure.ok:
                good = same_tree(target, self.new_tree)
                self.row.check = "ok" if good and self.row.check != "MISMATCH" else "MISMATCH"
        shutil.rmtree(target, ignore_errors=True)

    def apply_command(self, target: Path) -> list[str]:
        return [str(TOOL), "apply", str(self.patch), str(target)]

    def apply_env(self) -> dict | None:
        return None


class WineJob(OursJob):
    """The 32-bit library, tilv2patch.dll, called by dll_apply.exe under Wine on the patch our
    builder made, packaged behind the updater as a release ships it."""

    log_name = "wine"

    def __init__(self, row: Row, work: Path, olds: list[Path], new_tree: Path, ours: OursJob):
        super().__init__(row, work, olds, new_tree)
        self.ours = ours
        self.call_seconds: list[float] = []

    def build(self) -> None:
        self.row.note = "patch from tilv2patch; apply under Wine"
        if not self.ours.row.build or not self.ours.row.build.ok:
            self.row.check = "no patch"
            return
        self.patch = self.work / "shipped.exe"
        packaged = subprocess.run([str(TOOL), "package", str(UPDATER), str(self.ours.patch), "-o",
                                   str(self.patch)], capture_output=True, text=True)
        if packaged.returncode != 0:
            self.row.check = "package failed: " + packaged.stderr.strip().splitlines()[-1]
            return
        self.row.patch_bytes = self.ours.row.patch_bytes
        self.row.build = Measure("ok")  # the build is our builder's, shown in its own row

    def apply_command(self, target: Path) -> list[str]:
        return ["wine", str(DLL_APPLY), windows_path(LIBRARY), windows_path(self.patch),
                windows_path(target)]

    def apply_env(self) -> dict:
        return wine_env()

    def apply_once(self, index: int) -> None:
        before = len(self.row.applies)
        super().apply_once(index)
        for measure in self.row.applies[before:]:
            words = measure.stdout.split()
            if measure.ok and "seconds" in words:
                self.call_seconds.append(float(words[words.index("seconds") + 1]))

    def finish(self, native: Row) -> None:
        notes = ["apply under Wine"]
        if self.call_seconds:
            notes.append(f"in the call {statistics.median(self.call_seconds):.2f} s")
        mine, theirs = self.row.apply_seconds(), native.apply_seconds()
        if mine and theirs:
            notes.append(f"{mine / theirs:.2f}x native apply")
        self.row.note = "; ".join(notes)


def wine_env() -> dict:
    env = dict(os.environ)
    env.update(WINEPREFIX=str(WINE_PREFIX), WINEARCH="win32", WINEDEBUG="-all")
    return env


def windows_path(path: Path) -> str:
    result = subprocess.run(["winepath", "-w", str(path)], capture_output=True, text=True,
                            env=wine_env(), check=True)
    return result.stdout.strip()


class PeerJob(Job):
    """A single-file tool: builds old -> new, applies into a scratch output file."""

    def __init__(self, row: Row, work: Path, old: Path, new: Path, tag: str):
        super().__init__(row, work)
        self.old, self.new, self.tag = old, new, tag

    def commands(self, patch: Path, out: Path) -> tuple[list[str], list[str]]:
        old, new = str(self.old), str(self.new)
        if self.tag == "bsdiff":
            return ["bsdiff", old, new, str(patch)], ["bspatch", old, str(out), str(patch)]
        if self.tag == "xdelta3":
            window = str(xdelta_window(self.old))
            return (["xdelta3", "-9", "-B", window, "-e", "-f", "-s", old, new, str(patch)],
                    ["xdelta3", "-d", "-B", window, "-f", "-s", old, str(patch), str(out)])
        if self.tag == "zstd":
            long = f"--long={window_log(self.old, self.new)}"
            return (["zstd", "-q", "-f", "-19", f"-T{THREADS}", long, f"--patch-from={old}", new,
                     "-o", str(patch)],
                    ["zstd", "-q", "-f", "-d", long, f"--patch-from={old}", str(patch), "-o",
                     str(out)])
        # whole: the new file alone, compressed (what shipping it whole costs)
        long = f"--long={window_log(self.new)}"
        return (["zstd", "-q", "-f", "-19", f"-T{THREADS}", long, new, "-o", str(patch)],
                ["zstd", "-q", "-f", "-d", long, str(patch), "-o", str(out)])

    def build(self) -> None:
        self.patch = self.work / f"{self.tag}.patch"
        build, _ = self.commands(self.patch, self.work / "out")
        self.row.build = run(build, self.work / f"{self.tag}-build.log")
        if self.row.build.ok:
            self.row.patch_bytes = self.patch.stat().st_size

    def apply_once(self, index: int) -> None:
        if not self.row.build or not self.row.build.ok or not all_ok(self.row.applies):
            return
        out = self.work / f"{self.tag}.out"
        _, apply = self.commands(self.patch, out)
        measure = run(apply, self.work / f"{self.tag}-apply.log")
        self.row.applies.append(measure)
        if index == 0 and measure.ok:
            self.row.check = "ok" if same_file(out, self.new) else "MISMATCH"
        out.unlink(missing_ok=True)


PEER_TAGS = {"HDiffPatch": "hdiffpatch", "bsdiff": "bsdiff", "xdelta3 -9": "xdelta3",
             "zstd -19 --patch-from": "zstd"}


class HdiffJob(Job):
    """HDiffPatch: hdiffz with each of its two matchers, the smaller patch kept (the row's build
    figures are that variant's run; the note gives the other's), hpatchz into a fresh output.
    It takes files or directories, so a tree pair is given the two trees themselves."""

    def __init__(self, row: Row, work: Path, old: Path, new: Path):
        super().__init__(row, work)
        self.old, self.new = old, new

    def build(self) -> None:
        hdiffz = str(HDIFFPATCH / "hdiffz")
        made = []
        for variant in HDIFF_VARIANTS:
            name = variant[0].lstrip("-")
            patch = self.work / f"hdiff{variant[0]}.patch"
            measure = run([hdiffz, *variant, *HDIFF_OPTIONS, str(self.old), str(self.new),
                           str(patch)], self.work / f"hdiff-{name}-build.log")
            made.append((variant[0], measure, patch.stat().st_size if measure.ok else None,
                         patch))
        good = [m for m in made if m[1].ok]
        if not good:
            self.row.build = made[0][1]
            return
        flag, measure, size, self.patch = min(good, key=lambda m: m[2])
        self.row.build, self.row.patch_bytes = measure, size
        others = [f"{f}: {s:,} B" if m.ok else f"{f}: {m.status}"
                  for f, m, s, _ in made if f != flag]
        self.row.note = f"{flag} kept" + "".join(f"; {o}" for o in others)
        for _, _, _, patch in made:
            if patch != self.patch:
                patch.unlink(missing_ok=True)

    def apply_once(self, index: int) -> None:
        if not self.row.build or not self.row.build.ok or not all_ok(self.row.applies):
            return
        out = self.work / "hdiff.out"
        remove(out)  # a directory patch adds to an existing folder; every run starts empty
        measure = run([str(HDIFFPATCH / "hpatchz"), "-f", str(self.old), str(self.patch),
                       str(out)], self.work / "hdiff-apply.log")
        self.row.applies.append(measure)
        if index == 0 and measure.ok:
            same = same_tree if self.new.is_dir() else same_file
            self.row.check = "ok" if same(out, self.new) else "MISMATCH"
        remove(out)


def remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)


# ---- pairs ------------------------------------------------------------------------------------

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


# ---- the whole run ------------------------------------------------------------------------------

_wine_state: bool | None = None


def wine_ready() -> bool:
    """Makes the benchmark's Wine prefix and starts a persistent server for it (so no apply
    pays Wine's start-up), once; false when the win32 build or Wine is missing."""
    global _wine_state
    if _wine_state is None:
        missing = [p for p in (LIBRARY, UPDATER, DLL_APPLY) if not p.exists()]
        if missing or not shutil.which("wine"):
            print(f"bench: no Wine rows ({', '.join(map(str, missing)) or 'wine'} missing)",
                  file=sys.stderr)
            _wine_state = False
        else:
            subprocess.run([str(TOP / "scripts" / "wine-prefix.sh"), str(WINE_PREFIX)],
                           check=True, stdout=subprocess.DEVNULL)
            # A run that was stopped leaves its persistent server behind, and a second one
            # cannot start for the same prefix: stop it first.
            subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-p"], env=wine_env(), check=True)
            subprocess.run(["wine", "cmd", "/c", "exit"], env=wine_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            _wine_state = True
    return _wine_state


def stop_wine() -> None:
    if _wine_state:
        subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)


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


def main() -> int:
    corpus = Path(os.environ.get("BENCH_DATA", BUILD / "bench")) / "corpus"
    if not TOOL.exists():
        sys.exit(f"bench: {TOOL} missing: cmake --preset native-release && "
                 "cmake --build --preset native-release")
    for program in ("bsdiff", "bspatch", "xdelta3", "zstd", "cmp", "diff"):
        if not shutil.which(program):
            sys.exit(f"bench: {program} not found (scripts/bootstrap.sh installs it)")
    pairs = chosen_pairs()
    work_root = BUILD / "bench" / "work"
    machine_before = report.machine()
    versions = report.versions(TOP, HDIFFPATCH)  # before the run: what the measured programs are
    started = datetime.datetime.now(datetime.timezone.utc)
    rows: list[Row] = []
    skipped: list[str] = []
    print(f"bench: {len(pairs)} pairs from {corpus}; apply median of {RUNS}; {THREADS} threads; "
          f"caps {MEM_CAP_MB} MB and {TIME_CAP_S} s per command", file=sys.stderr)
    if HDIFFPATCH_ABSENT:
        print(f"bench: {HDIFFPATCH_ABSENT}", file=sys.stderr)
    done: list[str] = []

    def collect(finished: bool) -> dict:
        now = datetime.datetime.now(datetime.timezone.utc)
        return {
            "started": started.isoformat(timespec="seconds"),
            "finished": now.isoformat(timespec="seconds") if finished else None,
            "machine_before": machine_before,
            "machine_after": report.machine(),
            "versions": versions,
            "settings": {"runs": RUNS, "threads": THREADS, "mem_cap_mb": MEM_CAP_MB,
                         "time_cap_s": TIME_CAP_S, "skip": sorted(SKIP)},
            "left_out": [HDIFFPATCH_ABSENT] if HDIFFPATCH_ABSENT else [],
            "pairs": {p: report.describe_pair(corpus / p) for p in done},
            "skipped": skipped,
            "groups": covered_groups(pairs, skipped) if finished else [],
            "rows": [row.to_json() for row in rows],
        }

    # The results so far are stored after every pair, so a run that is stopped can still be
    # rendered (python3 bench/report.py build/bench/results.json).
    store = BUILD / "bench" / "results.json"
    store.parent.mkdir(parents=True, exist_ok=True)
    try:
        for pair, file_name in pairs.items():
            source = corpus / pair
            if not (source / ".complete").exists():
                skipped.append(pair)
                print(f"bench: {pair}: not in the corpus, skipped", file=sys.stderr)
                continue
            print(f"bench: {pair}", file=sys.stderr)
            work = work_root / pair
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir(parents=True)
            if pair in MULTI:
                pair_rows = run_multi(pair, source, work, file_name)
            else:
                pair_rows = run_pair(pair, source, work, file_name)
            for row in pair_rows:
                row.group = "large" if pair in LARGE else "standard"
            rows += pair_rows
            done.append(pair)
            print(report.text_table(pair_rows), file=sys.stderr)
            shutil.rmtree(work, ignore_errors=True)
            store.write_text(json.dumps(collect(False), indent=1))
    finally:
        stop_wine()
    results = collect(True)
    store.write_text(json.dumps(results, indent=1))
    print(report.text_table(rows))
    if results["groups"]:
        doc = TOP / "docs" / "performance.md"
        doc.write_text(report.document(doc.read_text() if doc.exists() else "", results))
    else:
        doc = BUILD / "bench" / "performance.md"
        doc.write_text(report.markdown(results))
    print(f"bench: wrote {doc}", file=sys.stderr)
    return 0 if all(row.check in ("ok", "not supported yet") for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
