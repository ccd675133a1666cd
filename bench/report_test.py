"""The benchmark's report and its HDiffPatch peer, without the corpus: the ratios each table
cell shows, the lines that say what a run left out or could not pin, and the HDiffPatch job's
choice of variant and its byte-for-byte check (with stand-in programs)."""

import stat
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import peers  # noqa: E402
import report  # noqa: E402


def row(tool, *, peer=True, patch=None, build=None, apply=None, status="ok", pair="p"):
    """A stored row: build and apply are (seconds, peak MB); build None is another row's."""
    seconds, peak = build if build else (0.0, 0.0)
    return {"pair": pair, "tool": tool, "group": "standard", "peer": peer, "patch_bytes": patch,
            "new_bytes": 1000, "build": {"status": status, "seconds": seconds, "peak_mb": peak},
            "apply_seconds": apply[0] if apply else None,
            "apply_peak_mb": apply[1] if apply else None,
            "apply_status": "ok" if apply else "", "check": "ok", "note": ""}


# HDiffPatch is best on bytes and build time; bsdiff on build memory and apply time; xdelta3
# (failed) is never best; the whole-file row is not a peer, though smallest in apply memory.
ROWS = [
    row("tilv2patch", peer=False, patch=80, build=(4.0, 120.0), apply=(0.3, 10.0)),
    row("tilv2patch.dll (Wine)", peer=False, patch=80, apply=(0.9, 30.0)),
    row("HDiffPatch", patch=100, build=(1.0, 60.0), apply=(0.2, 20.0)),
    row("bsdiff", patch=200, build=(8.0, 40.0), apply=(0.1, 25.0)),
    row("xdelta3 -9", patch=None, build=(0.1, 1.0), status="out of memory"),
    row("zstd -19, whole file", peer=False, patch=900, build=(2.0, 90.0), apply=(0.05, 5.0)),
]


def by_tool(table):
    return {line[1]: line for line in table}


@pytest.mark.parametrize("column, ours, wine", [
    (4, "0.80", "0.80"),   # bytes: 80 / HDiffPatch's 100
    (6, "4.00", ""),       # build s: 4.0 / HDiffPatch's 1.0; the Wine row has no build of its own
    (8, "3.00", ""),       # build MB: 120 / bsdiff's 40
    (10, "3.00", "9.00"),  # apply s: 0.3 and Wine's 0.9 / bsdiff's 0.1 (native peers' apply)
    (12, "0.50", "1.50"),  # apply MB: 10 and 30 / HDiffPatch's 20 (not the whole-file row's 5)
])
def test_each_column_is_divided_by_the_best_peer(column, ours, wine):
    assert report.HEADERS[column] == "÷ best peer"
    table = by_tool(report.cells(ROWS))
    assert table["tilv2patch"][column] == ours
    assert table["tilv2patch.dll (Wine)"][column] == wine


def test_a_failed_peer_is_shown_and_never_best():
    table = by_tool(report.cells(ROWS))
    assert table["xdelta3 -9"][2] == "out of memory"
    assert table["HDiffPatch"][4] == "1.00" and table["HDiffPatch"][6] == "1.00"


def test_summary_divides_ours_by_hdiffpatch_and_by_the_best_peer():
    headers = report.SUMMARY_HEADERS
    table = by_tool(report.summary_cells(ROWS))
    assert set(table) == {"tilv2patch", "tilv2patch.dll (Wine)"}
    ours = dict(zip(headers, table["tilv2patch"]))
    assert (ours["bytes ÷ HDiffPatch"], ours["bytes ÷ best peer"]) == ("0.80", "0.80")
    assert (ours["build MB ÷ HDiffPatch"], ours["build MB ÷ best peer"]) == ("2.00", "3.00")
    assert (ours["apply s ÷ HDiffPatch"], ours["apply s ÷ best peer"]) == ("1.50", "3.00")
    wine = dict(zip(headers, table["tilv2patch.dll (Wine)"]))
    assert (wine["apply s ÷ HDiffPatch"], wine["build s ÷ HDiffPatch"]) == ("4.50", "")


def test_summary_without_hdiffpatch_leaves_its_cells_empty():
    table = by_tool(report.summary_cells([r for r in ROWS if r["tool"] != "HDiffPatch"]))
    ours = dict(zip(report.SUMMARY_HEADERS, table["tilv2patch"]))
    assert ours["bytes ÷ HDiffPatch"] == "" and ours["bytes ÷ best peer"] == "0.40"


def results(rows, left_out=(), origin=()):
    machine = {"cpu": "cpu", "cores": 4, "memory_mb": 1024, "load": (1.0, 2.0, 3.0),
               "kernel": "6", "os": "Debian"}
    return {"started": "s", "finished": "f", "machine_before": machine,
            "machine_after": machine,
            "versions": {"tree": "t", "bsdiff": "b", "xdelta3": "x", "zstd": "z", "wine": "w"},
            "settings": {"runs": 3, "threads": 4, "mem_cap_mb": 100, "time_cap_s": 10,
                         "skip": []},
            "left_out": list(left_out),
            "pairs": {"p": {"old_bytes": [1], "new_bytes": 1000, "shape": "file", "edits": "",
                            "origin": list(origin)}},
            "groups": ["standard"], "rows": rows}


def test_document_says_which_peer_was_left_out_and_what_was_not_pinned():
    absent = "HDiffPatch left out: no BENCH_HDIFFPATCH folder given"
    rolling = "rolling new: chromium 2.0, the newest of a suite when fetched, SHA-256 ab12"
    text = report.markdown(results([r for r in ROWS if r["tool"] != "HDiffPatch"], [absent],
                                   ["old: chromium 1.0 (pinned), SHA-256 cd34", rolling]))
    assert f"\n- {absent}\n" in text
    assert "Not pinned" in text and f"- p: {rolling}" in text
    assert "(pinned), SHA-256 cd34" in text  # the pinned side is in the pair's own line
    full = report.markdown(results(ROWS))
    assert "\n- HDiffPatch left out" not in full and "Not pinned" not in full
    assert "bytes ÷ HDiffPatch" in full


def test_pair_description_reads_its_origin(tmp_path):
    (tmp_path / "old").write_bytes(b"12")
    (tmp_path / "new").write_bytes(b"345")
    assert report.describe_pair(tmp_path)["origin"] == []
    (tmp_path / "origin.txt").write_text("old: a\n\nrolling new: b\n")
    facts = report.describe_pair(tmp_path)
    assert facts["origin"] == ["old: a", "rolling new: b"]
    assert (facts["old_bytes"], facts["new_bytes"]) == ([2], 3)


# ---- HDiffPatch's job, with stand-ins for its programs ---------------------------------------

def program(path: Path, text: str) -> None:
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    """hdiffz writes a patch whose size depends on the matcher (set by M6 and S64 in bytes) and
    records the patch's content as the old side's path; hpatchz writes OUT from the file or
    folder named by WRONG (a broken apply), else copies NEW."""
    folder = tmp_path / "hdiffpatch"
    folder.mkdir()
    program(folder / "hdiffz", 'case "$1" in -m-6) n=$M6 ;; *) n=$S64 ;; esac\n'
            'eval last=\\${$#}; head -c "$n" /dev/zero >"$last"\n')
    program(folder / "hpatchz", 'src=${WRONG:-$NEW}; rm -rf "$4"; cp -r "$src" "$4"\n')
    monkeypatch.setattr(peers, "HDIFFPATCH", folder)
    return tmp_path


def hdiff_job(work: Path, old: Path, new: Path):
    work.mkdir(exist_ok=True)
    return peers.HdiffJob(measure.Row("p", "HDiffPatch", peer=True), work, old, new)


@pytest.mark.parametrize("m6, s64, kept, note", [
    (300, 500, 300, "-m-6 kept; -s-64: 500 B"),
    (700, 200, 200, "-s-64 kept; -m-6: 700 B"),
])
def test_the_smaller_variant_is_kept_and_checked(stand_in, monkeypatch, m6, s64, kept, note):
    old, new = stand_in / "old", stand_in / "new"
    old.write_bytes(b"old")
    new.write_bytes(b"new content")
    monkeypatch.setenv("M6", str(m6))
    monkeypatch.setenv("S64", str(s64))
    monkeypatch.setenv("NEW", str(new))
    job = hdiff_job(stand_in / "work", old, new)
    job.build()
    assert (job.row.patch_bytes, job.row.note) == (kept, note)
    assert sorted(p.name for p in job.work.glob("*.patch")) == [job.patch.name]
    for index in range(2):
        job.apply_once(index)
    assert job.row.check == "ok" and len(job.row.applies) == 2
    assert not (job.work / "hdiff.out").exists()


@pytest.mark.parametrize("tree", [False, True], ids=["file", "tree"])
def test_a_wrong_output_is_a_mismatch(stand_in, monkeypatch, tree):
    old, new, wrong = stand_in / "old", stand_in / "new", stand_in / "wrong"
    if tree:
        for side, content in ((old, b"a"), (new, b"b"), (wrong, b"c")):
            (side / "sub").mkdir(parents=True)
            (side / "sub" / "f").write_bytes(content)
    else:
        old.write_bytes(b"a")
        new.write_bytes(b"b")
        wrong.write_bytes(b"c")
    monkeypatch.setenv("M6", "10")
    monkeypatch.setenv("S64", "20")
    monkeypatch.setenv("NEW", str(new))
    job = hdiff_job(stand_in / "work", old, new)
    job.build()
    job.apply_once(0)
    assert job.row.check == "ok"
    monkeypatch.setenv("WRONG", str(wrong))
    job.row.applies.clear()
    job.apply_once(0)
    assert job.row.check == "MISMATCH"


def test_hdiffpatch_folder_from_the_setting(tmp_path, monkeypatch):
    monkeypatch.delenv("BENCH_HDIFFPATCH", raising=False)
    folder, why = peers.hdiffpatch_folder()
    assert folder is None and "no BENCH_HDIFFPATCH" in why
    monkeypatch.setenv("BENCH_HDIFFPATCH", str(tmp_path))
    program(tmp_path / "hdiffz", "exit 0\n")
    with pytest.raises(SystemExit, match="hpatchz"):
        peers.hdiffpatch_folder()
    program(tmp_path / "hpatchz", "exit 0\n")
    assert peers.hdiffpatch_folder() == (tmp_path.resolve(), "")
