#!/usr/bin/env python3
"""Writes the committed seed corpus of the fuzz targets: corpus/<target>/<seed>.

usage: make_corpus.py FUZZ_SEEDS_PROGRAM   (build/fuzz/tests/fuzz/fuzz_seeds)
The engine seeds come from that program (real patches, deltas and journals); the zip archives
from the disc tests' own writer.
"""
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "fixtures"))
import zip_fixtures  # noqa: E402

corpus = HERE / "corpus"
shutil.rmtree(corpus, ignore_errors=True)
subprocess.run([sys.argv[1], str(corpus)], check=True)
zips = corpus / "fuzz_zip_extract"
zips.mkdir(parents=True)
data = zip_fixtures.content(3000)
(zips / "deflated").write_bytes(zip_fixtures.archive([(zip_fixtures.MEMBER, data)]))
(zips / "stored").write_bytes(
    zip_fixtures.archive([("readme.txt", b"hi\n"), (zip_fixtures.MEMBER, data[:500])],
                         method=zipfile.ZIP_STORED))
