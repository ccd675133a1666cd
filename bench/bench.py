"""The patch benchmark: tilv2patch against HDiffPatch, bsdiff, xdelta3 and zstd --patch-from.

Runs every tool's builder and applier on each pair of the corpus that bench/corpus.sh lays out,
checks every output byte for byte against the new side, and prints one table: patch bytes and
their share of the new size, build time and peak memory, apply time and peak memory, each with
its ratio to the best of the peers. Writes the table with the machine it ran on to
docs/performance.md (bench/report.py renders it). Not a test: it asserts nothing about speed.

usage: python3 bench/bench.py      (bench/run.sh and `make bench` call it; settings below)

This file is the whole run; the modules beside it do its parts: pairs.py holds the table of the
corpus's pairs (a new pair goes there, and into bench/corpus.sh and corpus.pins) and how one
pair is run, peers.py each tool's build and apply commands, measure.py the run of one command
under the caps with its times and peak memory, settings.py the settings below, report.py the
table and docs/performance.md.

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
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
# The modules beside this one: the settings, measuring, the tools' jobs, the pairs, the report.
import report  # noqa: E402
from measure import Row  # noqa: E402
from pairs import LARGE, MULTI, chosen_pairs, covered_groups, run_multi, run_pair  # noqa: E402
from peers import HDIFFPATCH, HDIFFPATCH_ABSENT, stop_wine  # noqa: E402
from settings import BUILD, MEM_CAP_MB, RUNS, SKIP, THREADS, TIME_CAP_S, TOOL, TOP  # noqa: E402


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
