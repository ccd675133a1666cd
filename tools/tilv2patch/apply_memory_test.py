"""The real tool's memory on patches at the format's limits on the manifest: the most entries
(2^20: a file and directories to remove, a 15.7 MB manifest) and the largest manifest of file
entries (808,000 empty files in 1,000 folders, 16.8 MB). Each run has its data segment capped
(RLIMIT_DATA: the heap and every private writable mapping) and must end as it should under the
cap; the plan used to take about 1 KB per file entry, and these runs needed 190 MiB and more
than 512 MiB.

The patches come from CRAFTED_PATCH (src/engine/testing/crafted_patch_main.cpp). The tool is
TILV2PATCH, the optimised native build. The file entries are planned by `check`, which plans
exactly as `apply` does and stops before the first change: an apply writes 808,000 files and
flushes each, minutes on a disk.
"""

from __future__ import annotations

import os
import resource
import subprocess
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))
CRAFTED_PATCH = Path(os.environ.get("CRAFTED_PATCH", "crafted_patch"))
MIB = 1 << 20
MAX_MANIFEST = 16 * MIB


def varint(data: bytes, offset: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, offset


def manifest_size(patch: Path) -> int:
    """The decoded manifest size from the header: magic, version, header size, flags, codec,
    then the total, stored and decoded sizes as varints."""
    head = patch.read_bytes()[:64]
    assert head[:8] == b"TLV2PTCH"
    _, offset = varint(head, 13)
    _, offset = varint(head, offset)
    decoded, _ = varint(head, offset)
    return decoded


def capped(cap: int):
    return lambda: resource.setrlimit(resource.RLIMIT_DATA, (cap, cap))


CASES = [
    # (crafted patch, its arguments, command, data cap, what the tree holds after it)
    ("many-removals", ["1048575"], "apply", 150 * MIB, {"f.txt": b"new"}),
    ("many-empty-files", ["808000", "1000"], "check", 512 * MIB, {}),
]


@pytest.mark.parametrize("kind,arguments,command,cap,tree", CASES, ids=[c[0] for c in CASES])
def test_the_largest_manifests_run_with_their_data_capped(tmp_path, kind, arguments, command, cap,
                                                          tree):
    patch = tmp_path / f"{kind}.tlp"
    made = subprocess.run([str(CRAFTED_PATCH), kind, *arguments, str(patch)],
                          capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stderr
    assert manifest_size(patch) > MAX_MANIFEST - MIB  # within a MiB of the limit

    install = tmp_path / "install"
    install.mkdir()
    result = subprocess.run([str(TOOL), command, str(patch), str(install), "--no-progress"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=600, preexec_fn=capped(cap))
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    expected = {"apply": "applied: the directory now holds the new build",
                "check": "the patch would apply"}[command]
    assert expected in result.stdout, result.stdout[-2000:]
    held = {path.name: path.read_bytes() for path in install.iterdir()}
    assert held == tree
