"""Renders the patch benchmark's results: the terminal table and docs/performance.md.

bench/bench.py calls it with its rows; `python3 bench/report.py [RESULTS.json [DOCUMENT.md]]`
renders a stored run again (default build/bench/results.json to standard output; into a
document, only the groups of pairs the run covered are replaced).
"""

from __future__ import annotations

import json
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

# What each pair is, for the document.
PAIR_NOTES = {
    "esb-near": "esbuild.exe for 32-bit Windows (PE32, i386), npm @esbuild/win32-ia32 "
                "0.19.11 -> 0.19.12",
    "esb-far": "the same file, 0.18.0 -> 0.19.12",
    "swc-far": "swc.win32-ia32-msvc.node, an MSVC-built 32-bit Windows DLL (PE32), npm "
               "@swc/core-win32-ia32-msvc 1.3.70 -> 1.7.0 (a year apart)",
    "rollup-far": "rollup.win32-ia32-msvc.node, an MSVC-built 32-bit Windows DLL (PE32), npm "
                  "@rollup/rollup-win32-ia32-msvc 4.9.0 -> 4.28.0 (a year apart)",
    "esb64-near": "esbuild.exe for 64-bit Windows (PE32+, x86-64), npm @esbuild/win32-x64 "
                  "0.19.11 -> 0.19.12",
    "esb64-far": "the same file, 0.18.0 -> 0.19.12",
    "swc64-far": "swc.win32-x64-msvc.node, an MSVC-built 64-bit Windows DLL (PE32+), npm "
                 "@swc/core-win32-x64-msvc 1.3.70 -> 1.7.0 (a year apart)",
    "elf-far": "bin/esbuild for Linux (x86-64 ELF), npm @esbuild/linux-x64 0.18.0 -> 0.19.12",
    "ts-js": "lib/typescript.js of npm typescript 5.3.2 -> 5.3.3 (JavaScript text, near "
             "releases)",
    "js-far": "lib/typescript.js of npm typescript 4.9.5 -> 5.3.3 (JavaScript text, releases "
              "far apart)",
    "ts-far": "lib/typescript.js of npm typescript 5.2.2 -> 5.3.3 (JavaScript text, releases "
              "a few months apart)",
    "ts-tree": "the whole npm typescript package tree, 5.3.2 -> 5.3.3 (the single-file tools "
               "get a tar of each tree)",
    "exe-far": "/usr/lib/chromium/chromium (x86-64 ELF) of Debian 12's chromium: the stable "
               "release's version -> the security archive's newest",
    "game-synth": "a tar of Debian's openarena-data, wesnoth-1.16-data and freedoom (real game "
                  "data) -> the same with seeded edits (bench/game_synth_edit.py)",
    "esb-multi": "three old releases of esbuild.exe (0.18.0, 0.19.0, 0.19.11) -> 0.19.12: one "
                 "patch for all three against three single patches",
    "game-multi": "four builds of game data: a tar of Debian's openarena-data and freedoom, then "
                  "three rounds of seeded edits, each on the build before (bench/"
                  "game_synth_edit.py, seeds 1-3): one patch for the three old builds against "
                  "three single patches",
    "gen-1g": "generated 1 GiB packed-asset archive -> the same with seeded edits "
              "(bench/pairgen)",
    "gen-4.5g": "generated 4.5 GiB packed-asset archive -> the same with seeded edits "
                "(bench/pairgen)",
}

PEERS_TEXT = "HDiffPatch, bsdiff, xdelta3 -9 and zstd -19 --patch-from"
HDIFFPATCH = "HDiffPatch"


# ---- facts about the run -------------------------------------------------------------------

def machine() -> dict:
    info = {"cpu": platform.processor() or platform.machine(), "cores": os.cpu_count(),
            "memory_mb": None, "load": os.getloadavg(), "kernel": platform.release(),
            "os": ""}
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                info["cpu"] = line.split(":", 1)[1].strip()
    except OSError:
        pass
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                info["memory_mb"] = int(line.split()[1]) // 1024
    try:
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    info["os"] = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return info


def versions(top: Path, hdiffpatch: Path | None = None) -> dict:
    def package(name: str) -> str:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                                text=True)
        return result.stdout.strip() or "?"

    commit = subprocess.run(["git", "-C", str(top), "describe", "--always", "--dirty",
                             "--abbrev=12"], capture_output=True, text=True).stdout.strip()
    found = {"tree": commit or "?", "bsdiff": package("bsdiff"), "xdelta3": package("xdelta3"),
             "zstd": package("zstd"), "wine": package("wine")}
    if hdiffpatch:
        # "HDiffPatch::hdiffz v4.12.0": the version only (the folder is this machine's own).
        banner = subprocess.run([str(hdiffpatch / "hdiffz"), "-v"], capture_output=True,
                                text=True).stdout
        version = re.search(r"\bv(\d+(?:\.\d+)+)", banner)
        found["hdiffpatch"] = version.group(1) if version else "?"
    return found


def describe_pair(path: Path) -> dict:
    def size(p: Path) -> int:
        if p.is_dir():
            return sum(f.stat().st_size for f in p.rglob("*") if f.is_file())
        return p.stat().st_size

    if (path / "olddir").is_dir():
        old, new = [path / "olddir"], path / "newdir"
        files = sum(1 for f in new.rglob("*") if f.is_file())
        shape = f"tree of {files} files"
    else:
        old, new = sorted(path.glob("old*")), path / "new"
        shape = "file" if len(old) == 1 else f"{len(old)} old files"
    def lines(name: str) -> list[str]:
        text = path / name
        return [ln.strip() for ln in text.read_text().splitlines() if ln.strip()] \
            if text.exists() else []

    # origin.txt (bench/corpus.sh): the packages a pair came from, with their versions and
    # SHA-256; a line that starts "rolling" names a download that could not be pinned.
    return {"old_bytes": [size(p) for p in old], "new_bytes": size(new), "shape": shape,
            "edits": " / ".join(lines("edits.txt")), "origin": lines("origin.txt")}


# ---- cells ----------------------------------------------------------------------------------

def _seconds(value: float) -> str:
    return f"{value:.2f}" if value < 100 else f"{value:.0f}"


def _mb(value: float) -> str:
    return f"{value:.1f}" if value < 1000 else f"{value:,.0f}"


def _ratio(value: float | None, best: float | None) -> str:
    if value is None or not best:
        return ""
    return f"{value / best:.2f}"


def _best(rows: list[dict], key) -> float | None:
    values = [key(r) for r in rows if r["peer"]]
    values = [v for v in values if v is not None]
    return min(values) if values else None


def _build_ok(row: dict) -> bool:
    return bool(row["build"]) and row["build"]["status"] == "ok"


def _patch(row):
    return row["patch_bytes"] if _build_ok(row) else None


def _build_s(row):
    return row["build"]["seconds"] if _build_ok(row) and row["build"]["peak_mb"] else None


def _build_mb(row):
    return row["build"]["peak_mb"] if _build_ok(row) and row["build"]["peak_mb"] else None


def _apply_s(row):
    return row["apply_seconds"]


def _apply_mb(row):
    return row["apply_peak_mb"]


BEST = "÷ best peer"
HEADERS = ["pair", "tool", "patch bytes", "% of new", BEST, "build s", BEST, "build MB", BEST,
           "apply s", BEST, "apply MB", BEST, "output", "note"]
NUMERIC = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}


def cells(rows: list[dict]) -> list[list[str]]:
    """The table's cells, with every ratio taken to the best peer of the row's own pair."""
    out = []
    by_pair: dict[str, list[dict]] = {}
    for row in rows:
        by_pair.setdefault(row["pair"], []).append(row)
    for pair_rows in by_pair.values():
        best = {name: _best(pair_rows, key) for name, key in
                (("patch", _patch), ("build_s", _build_s), ("build_mb", _build_mb),
                 ("apply_s", _apply_s), ("apply_mb", _apply_mb))}
        for row in pair_rows:
            build = row["build"]
            status = build["status"] if build else ""
            line = [row["pair"], row["tool"]]
            patch = _patch(row)
            if patch is not None:
                line += [f"{patch:,}", f"{100 * patch / row['new_bytes']:.3f}",
                         _ratio(patch, best["patch"])]
            else:
                line += [status or "-", "", ""]
            if _build_s(row) is not None:
                line += [_seconds(_build_s(row)), _ratio(_build_s(row), best["build_s"]),
                         _mb(_build_mb(row)), _ratio(_build_mb(row), best["build_mb"])]
            elif build and build["status"] == "ok":  # a row whose build is another row's
                line += ["", "", "", ""]
            else:
                line += [status or "-", "", "", ""]
            if row["apply_seconds"] is not None:
                line += [_seconds(row["apply_seconds"]), _ratio(row["apply_seconds"],
                                                                best["apply_s"]),
                         _mb(row["apply_peak_mb"]), _ratio(row["apply_peak_mb"],
                                                           best["apply_mb"])]
            else:
                line += [row["apply_status"] if row["apply_status"] not in ("", "ok") else "-",
                         "", "", ""]
            line += [row["check"], row["note"]]
            out.append(line)
    return out


MEASURES = (("bytes", _patch), ("build s", _build_s), ("build MB", _build_mb),
            ("apply s", _apply_s), ("apply MB", _apply_mb))
SUMMARY_HEADERS = ["pair", "tool"] + [f"{name} {against}" for name, _ in MEASURES
                                      for against in ("÷ HDiffPatch", "÷ best peer")]


def summary_cells(rows: list[dict]) -> list[list[str]]:
    """Our rows only, each figure divided by HDiffPatch's on the same pair and by the best
    peer's (HDiffPatch among them). The Wine row's apply is the 32-bit library's under Wine,
    divided by the native peers' apply; its build is the native builder's, in its own row."""
    out = []
    by_pair: dict[str, list[dict]] = {}
    for row in rows:
        by_pair.setdefault(row["pair"], []).append(row)
    for pair_rows in by_pair.values():
        hdiff = next((r for r in pair_rows if r["peer"] and r["tool"].startswith(HDIFFPATCH)),
                     None)
        for row in pair_rows:
            if row["peer"] or not row["tool"].startswith("tilv2patch"):
                continue
            line = [row["pair"], row["tool"]]
            for _, key in MEASURES:
                line += [_ratio(key(row), key(hdiff) if hdiff else None),
                         _ratio(key(row), _best(pair_rows, key))]
            out.append(line)
    return out


def _rows(rows) -> list[dict]:
    return [r if isinstance(r, dict) else r.to_json() for r in rows]


def text_table(rows) -> str:
    table = [HEADERS] + cells(_rows(rows))
    widths = [max(len(line[i]) for line in table) for i in range(len(HEADERS) - 1)]
    lines = []
    for line in table:
        parts = [line[i].rjust(widths[i]) if i in NUMERIC else line[i].ljust(widths[i])
                 for i in range(len(HEADERS) - 1)]
        lines.append("  ".join(parts) + ("  " + line[-1] if line[-1] else ""))
    return "\n".join(lines)


def markdown_table(rows, headers=None, table=None) -> str:
    headers = headers or HEADERS
    table = cells(_rows(rows)) if table is None else table
    numeric = NUMERIC if headers is HEADERS else set(range(2, len(headers)))
    lines = ["| " + " | ".join(headers) + " |",
             "|" + "|".join("---:" if i in numeric else "---" for i in range(len(headers))) + "|"]
    previous = None
    for line in table:
        shown = list(line)
        if shown[0] == previous:
            shown[0] = ""
        else:
            previous = shown[0]
            shown[0] = f"**{shown[0]}**"
        lines.append("| " + " | ".join(shown) + " |")
    return "\n".join(lines)


GROUPS = {
    "standard": ("Release pairs and game data",
                 "`make bench`"),
    "large": ("Generated large pairs",
              "`make bench BENCH_PAIRS=\"gen-1g gen-4.5g\"` (or `BENCH_LARGE=1` with the rest)"),
}


def section(group: str, results: dict) -> str:
    """One group's part of the document: the run's facts, its table and its pairs."""
    before, after = results["machine_before"], results["machine_after"]
    settings, tools = results["settings"], results["versions"]
    load = lambda m: " / ".join(f"{v:.2f}" for v in m["load"])  # noqa: E731
    rows = [r for r in results["rows"] if r["group"] == group]
    names = {r["pair"] for r in rows}
    pairs, rolling = [], []
    for name, facts in results["pairs"].items():
        if name not in names:
            continue
        old = " + ".join(f"{b:,}" for b in facts["old_bytes"])
        what = PAIR_NOTES.get(name, "") + (f"; {facts['edits']}" if facts["edits"] else "")
        origin = facts.get("origin", [])
        what += "".join(f"; {line}" for line in origin)
        pairs.append(f"| {name} | {facts['shape']} | {old} | {facts['new_bytes']:,} | {what} |")
        rolling += [f"- {name}: {line}" for line in origin if line.startswith("rolling")]
    skip = "; left out: " + ", ".join(settings["skip"]) if settings["skip"] else ""
    peers = "".join(f"\n- {line}" for line in results.get("left_out", []))
    hdiff = f", HDiffPatch {tools['hdiffpatch']}" if tools.get("hdiffpatch") else ""
    summary = summary_cells(rows)
    summary_text = (f"\n\nOurs against HDiffPatch and against the best peer, the same runs:\n\n"
                    f"{markdown_table(rows, SUMMARY_HEADERS, summary)}") if summary else ""
    rolling_text = ("\nNot pinned (Debian's security archive keeps only its newest version of "
                    "a package, so each is the version it had when the corpus was "
                    "fetched):\n\n" + "\n".join(rolling) + "\n") if rolling else ""
    missing = [n for n in PAIR_NOTES if group_of(n) == group and n not in names]
    absent = f"\nNot in this run: {', '.join(missing)}.\n" if missing else ""
    title, command = GROUPS[group]
    return f"""## {title}

Written by {command}.

- Date: {results['started']} to {results['finished'] or '(stopped before the end)'} (UTC)
- Machine: {before['cpu']}, {before['cores']} cores, {before['memory_mb']:,} MB of memory;
  {before['os']}, Linux {before['kernel']}
- Load average (1, 5, 15 min) at the start: {load(before)}; at the end: {load(after)}
- Tree: `{tools['tree']}`; bsdiff {tools['bsdiff']}, xdelta3 {tools['xdelta3']}, zstd
  {tools['zstd']}, Wine {tools['wine']}{hdiff}
- Apply median of {settings['runs']} runs; {settings['threads']} threads for our builder and
  zstd; caps of {settings['mem_cap_mb']:,} MB and {settings['time_cap_s']} s per command{skip}{peers}

{markdown_table(rows)}{summary_text}

| pair | kind | old bytes | new bytes | what |
|---|---|---:|---:|---|
{chr(10).join(pairs)}
{rolling_text}{absent}"""


def group_of(pair: str) -> str:
    return "large" if pair.startswith("gen-") else "standard"


HEAD = f"""# Performance of the patch engine

Patch size, build cost and apply cost of `tilv2patch` against {PEERS_TEXT}, on real and
generated old -> new pairs, measured side by side in one run on one machine. `make bench`
writes this file (`bench/bench.py`, rendered by `bench/report.py`): rerun it after a change to
the engine and commit the new figures. They are measurements, not limits: no test asserts any
of them. The machine is shared with other work, so single figures carry noise; the ratios of
tools measured one beside the other are steadier than the absolute times.

## How to run

```sh
make bench                                   # the release pairs and game data (about 1 h)
make bench BENCH_PAIRS="gen-1g gen-4.5g"     # the generated large pairs only
make bench BENCH_LARGE=1                     # both
make bench BENCH_RUNS=5                      # apply medians of 5 runs
make bench BENCH_HDIFFPATCH=DIR              # with HDiffPatch's hdiffz and hpatchz from DIR
make bench BENCH_PAIRS="esb-near ts-js"      # chosen pairs: to build/bench/performance.md
```

`bench/corpus.sh` fetches the corpus into `build/bench/`: downloads pinned with their SHA-256
in `bench/corpus.pins` (npm and Debian packages, about 460 MB), laid out as pairs (about
2.75 GB; the generated pairs 13 GB more). Debian's security archive keeps only its newest
version of a package, so the one pair side taken from it is that newest version: its version
and SHA-256 are listed under the table. HDiffPatch is not a Debian package: its folder is
given with `BENCH_HDIFFPATCH` (without it the run leaves that peer out and says so). A run
that covers a whole group of pairs below rewrites that group's part of this file and leaves
the other part as it was. The other settings (threads, memory and time caps, tools to leave
out) are listed at the top of `bench/bench.py`.
"""

FOOT = f"""## How to read the tables

- **patch bytes**: the size of what each tool writes (ours: the patch data, without the
  updater it is packaged behind). **% of new**: patch bytes per 100 bytes of the new side.
- **÷ best peer**: the figure divided by the best of the peers the run had
  ({PEERS_TEXT}) in the same column and pair: the smallest
  patch, the shortest time, the least memory. Below 1.00 is better than every peer. The zstd
  whole-file row is a reference (what shipping the new content whole costs), not a peer. The Wine row's apply figures are the
  32-bit library's apply under Wine divided by the best native peer's apply; its build is the
  native builder's, in the row above. The second table takes our rows alone and divides each
  figure by HDiffPatch's as well.
- **HDiffPatch** (`hdiffz`, `hpatchz`, built from its public source; `make bench
  BENCH_HDIFFPATCH=DIR` names their folder, and without it the peer is left out with a line
  saying so): `hdiffz -m-6 -SD -c-lzma2-9-16m` and `hdiffz -s-64 -SD -c-lzma2-9-16m`, each
  with its default 4 threads; the row shows the smaller patch with that build's time and
  memory, and its note the other's size. Applied with `hpatchz -f OLD PATCH OUT` (its
  defaults: an 8 MiB cache of the old side, one thread). It takes directories, so on a tree
  pair it is given the two trees.
- **build s, build MB**: one run, the whole process's wall time and peak resident memory
  (`/usr/bin/time -v`). Our build includes its own check (it rebuilds every new file from the
  old tree and the written patch before it reports success). Our builder and zstd use the
  threads given above; bsdiff and xdelta3 use one.
- **apply s, apply MB**: the median wall time of the whole process (our apply includes its
  checks of the old and the new content, its journal and its flushes) and the largest peak
  resident memory of the runs. The runs of all tools on a pair interleave, one beside the
  other. Our apply works on a fresh copy of the old tree each time (the copy is not timed);
  the peers write a new output file.
- **tilv2patch.dll (Wine)**: the real 32-bit library, called through its ordinal 1 by
  `bench/dll_apply` with the updater's command line and callback replies, on the patch
  packaged behind `updater.exe`, under Wine with its server already running. Apply s is the
  whole Wine process; the note gives the time inside the call and the ratio to the native
  apply; apply MB is the Wine process's peak.
- **Trees** (ts-tree): our tool and HDiffPatch work on the two trees; the single-file tools
  on a tar of each tree (deterministic tars: sorted names, zero times and owners).
- **Multi-version** (esb-multi, game-multi): one patch built with the three old trees
  against, for each tool, three single patches (bytes and build times summed, build memory the
  largest, apply figures those of the slowest old); the note compares the one patch with our
  largest single patch.
- **xdelta3** runs with a source window covering the old file (`-B`, 64 MiB at least and
  2 GiB at most); **zstd** with `--long` covering the larger file (2^27 at least, 2^31 at
  most).
- **output**: every output compared byte for byte with the new side ("ok"). A command that
  passes the memory cap is stopped and shown as "out of memory", one that passes the time cap
  as "too slow"; "failed" is a tool's own refusal (its exit code is given).
"""

_MARK = "<!-- {} -->"


def _sections(text: str) -> dict[str, str]:
    found = {}
    for group in GROUPS:
        begin, end = _MARK.format(f"begin {group}"), _MARK.format(f"end {group}")
        if begin in text and end in text:
            found[group] = text.split(begin, 1)[1].split(end, 1)[0].strip("\n")
    return found


def document(existing: str, results: dict) -> str:
    """The whole document: the groups this run covered rendered anew, the others kept."""
    sections = _sections(existing)
    for group in results["groups"]:
        sections[group] = section(group, results)
    parts = [HEAD]
    for group, (title, command) in GROUPS.items():
        body = sections.get(group) or f"## {title}\n\nNot measured yet: run {command}.\n"
        parts.append(f"{_MARK.format('begin ' + group)}\n{body.strip()}\n"
                     f"{_MARK.format('end ' + group)}\n")
    parts.append(FOOT)
    return "\n".join(parts)


def markdown(results: dict) -> str:
    """A run's own document: the groups its rows belong to, without any earlier sections."""
    groups = [g for g in GROUPS if any(r["group"] == g for r in results["rows"])]
    return document("", {**results, "groups": groups})


def main(argv: list[str]) -> int:
    source = Path(argv[1]) if len(argv) > 1 else Path("build/bench/results.json")
    results = json.loads(source.read_text())
    if len(argv) > 2:
        target = Path(argv[2])
        target.write_text(document(target.read_text() if target.exists() else "", results))
    else:
        sys.stdout.write(markdown(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
