"""The tools' jobs: each tool's build and apply commands on one pair (tilv2patch, its library
under Wine, HDiffPatch, bsdiff, xdelta3, zstd --patch-from, and the new side compressed whole),
and the Wine prefix the library's applies run in."""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

from measure import Measure, Row, all_ok, run, same_file, same_tree
from settings import DLL_APPLY, LIBRARY, SKIP, THREADS, TOOL, TOP, UPDATER, WINE_PREFIX

# The peers in table order, and the tag of each (its name in BENCH_SKIP and in its files).
PEERS = ("HDiffPatch", "bsdiff", "xdelta3 -9", "zstd -19 --patch-from")
PEER_TAGS = {"HDiffPatch": "hdiffpatch", "bsdiff": "bsdiff", "xdelta3 -9": "xdelta3",
             "zstd -19 --patch-from": "zstd"}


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


# ---- the Wine prefix -------------------------------------------------------------------------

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
