"""Build trees, patches and shipped updaters for the scenarios of the real patch library.

A tree is a dict of relative paths ("/"-separated, as a patch names them) to contents: bytes,
or a `Generated` stream for a file too large to hold in memory. Every content is made from a
fixed seed, so each run builds the same trees and the same patches.

The release tool (build/native/tools/tilv2patch) builds the patch data from an old and a new
tree and packages it behind build/win32/updater.exe, exactly as a release does.
"""

from __future__ import annotations

import hashlib
import random
import shutil
import struct
import subprocess
import zlib
from dataclasses import dataclass
from pathlib import Path

from harness import BUILD, BenchError, MiB

# The release tool as the native preset builds it (with sanitizers), and its optimised build
# (the native-release preset), which large trees need: the sanitizers slow hashing and
# delta building down to a few MB/s.
TOOL = BUILD / "native" / "tools" / "tilv2patch" / "tilv2patch"
FAST_TOOL = BUILD / "native-release" / "tools" / "tilv2patch" / "tilv2patch"

# Names the library writes beside the files it changes, and in the install directory.
STAGED_SUFFIX, BACKUP_SUFFIX = ".~tlnew", ".~tlold"
JOURNAL, LOCK = "tilv2patch.journal", "tilv2patch.lock"


# ---- contents (small ones come from game_builds) -----------------------------------------------

@dataclass(frozen=True)
class Generated:
    """A large content written in 1 MiB pieces. Each piece is a quarter of fresh random bytes
    repeated with small changes, so every codec level finds about 4:1 within a piece and the
    stream is still real work to decode, write and hash."""
    seed: int
    size: int

    def pieces(self):
        rng = random.Random(self.seed)
        quarter = MiB // 4
        for start in range(0, self.size, MiB):
            fresh = rng.randbytes(quarter)
            piece = bytearray(fresh * 4)
            for copy in range(1, 4):
                at = copy * quarter + rng.randrange(quarter - 64)
                piece[at:at + 64] = rng.randbytes(64)
            yield bytes(piece[:min(MiB, self.size - start)])


def write_tree(root: Path, files: dict[str, bytes | Generated]) -> Path:
    """Writes a tree under root (made anew)."""
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    for relative, content in files.items():
        path = root.joinpath(*relative.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as out:
            if isinstance(content, Generated):
                for piece in content.pieces():
                    out.write(piece)
            else:
                out.write(content)
    return root


# ---- comparing trees ------------------------------------------------------------------------

def snapshot(root: Path) -> dict[str, str]:
    """Every entry under root: relative path -> "dir" or the SHA-256 of the file."""
    entries = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root).as_posix()
        if path.is_dir():
            entries[relative] = "dir"
            continue
        digest = hashlib.sha256()
        with open(path, "rb") as handle:
            while piece := handle.read(4 * MiB):
                digest.update(piece)
        entries[relative] = digest.hexdigest()
    return entries


def differences(have: dict[str, str], want: dict[str, str]) -> list[str]:
    """What keeps one snapshot from equalling the other, readable in an assertion message."""
    problems = [f"missing {path}" for path in sorted(want.keys() - have.keys())]
    problems += [f"unexpected {path}" for path in sorted(have.keys() - want.keys())]
    problems += [f"differs {path}" for path in sorted(want.keys() & have.keys())
                 if have[path] != want[path]]
    return problems


def leftovers(root: Path) -> list[str]:
    """Staged files, backups, a journal or a lock file the library left behind."""
    return sorted(path.relative_to(root).as_posix() for path in root.rglob("*")
                  if path.name.endswith((STAGED_SUFFIX, BACKUP_SUFFIX))
                  or path.name in (JOURNAL, LOCK))


# ---- the release tool -----------------------------------------------------------------------

def fast_tool() -> Path:
    """The optimised tool. scripts/run-e2e.sh brings it up to date through its build system
    before the run; file times say nothing here, as the two trees are built at any time and
    in any order."""
    if not FAST_TOOL.exists():
        raise BenchError(f"{FAST_TOOL} is missing: build it (cmake --preset native-release && "
                         "cmake --build --preset native-release --target tilv2patch), or run "
                         "the scenarios through scripts/run-e2e.sh, which does")
    return FAST_TOOL


def tool(*args: str | Path, program: Path = TOOL) -> str:
    if not program.exists():
        raise BenchError(f"{program} is missing: build the native preset first")
    result = subprocess.run([str(program), *map(str, args)], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise BenchError(f"tilv2patch {' '.join(map(str, args))}: exit {result.returncode}\n"
                         f"{result.stdout}{result.stderr}")
    return result.stdout


@dataclass(frozen=True)
class Release:
    """An old and a new build tree and the shipped updater that turns one into the other."""
    old: Path
    new: Path
    shipped: Path


def make_release(work: Path, updater: Path, old: dict, new: dict, *build_args: str,
                 tool_program: Path = TOOL) -> Release:
    """Writes both trees under work, builds the patch and packages the shipped updater."""
    old_root = write_tree(work / "old", old)
    new_root = write_tree(work / "new", new)
    patch, shipped = work / "update.tlp", work / "TheTilv2Update.exe"
    tool("build", old_root, new_root, "-o", patch, "--threads", "2", *build_args,
         program=tool_program)
    shipped.unlink(missing_ok=True)
    tool("package", updater, patch, "-o", shipped, program=tool_program)
    patch.unlink()
    return Release(old_root, new_root, shipped)


# ---- where things lie in a shipped updater ---------------------------------------------------

@dataclass(frozen=True)
class Span:
    start: int  # file offset in the shipped updater
    size: int

    @property
    def middle(self) -> int:
        return self.start + self.size // 2


@dataclass(frozen=True)
class Layout:
    """The sections of the patch data in a shipped updater, as file offsets (read by the
    format's rules: trailer, header, the coded manifest, the block area)."""
    header: Span
    manifest: Span
    blocks: Span

    @staticmethod
    def read(shipped: Path) -> "Layout":
        blob = shipped.read_bytes()
        length, _, offset, magic = struct.unpack_from("<III4s", blob, len(blob) - 16)
        if magic != b"DKNJ" or offset + length + 16 != len(blob):
            raise BenchError(f"{shipped} has no patch data trailer")
        header_size = blob[offset + 10]
        at = offset + 13
        fields = []
        for _ in range(3):  # total size, manifest stored and decoded sizes: varints
            value = shift = 0
            while True:
                byte = blob[at]
                at += 1
                value |= (byte & 0x7F) << shift
                shift += 7
                if byte < 0x80:
                    break
            fields.append(value)
        total, manifest_size, _ = fields
        area_offset = header_size + manifest_size
        return Layout(Span(offset, header_size), Span(offset + header_size, manifest_size),
                      Span(offset + area_offset, total - area_offset))


def damaged_copy(shipped: Path, target: Path, offset: int, trailer_crc_matches: bool) -> Path:
    """A copy of the shipped updater with the byte at offset inverted. With
    trailer_crc_matches the trailer's CRC-32 is made to fit the damaged data (a damage the
    CRC cannot see), so only the checks inside the patch data can find it."""
    blob = bytearray(shipped.read_bytes())
    blob[offset] ^= 0xFF
    if trailer_crc_matches:
        length, _, data_offset = struct.unpack_from("<III", blob, len(blob) - 16)
        crc = zlib.crc32(blob[data_offset:data_offset + length])
        struct.pack_into("<I", blob, len(blob) - 12, crc)
    target.write_bytes(blob)
    return target


# ---- patch data written by hand ---------------------------------------------------------------
# Patch data as another tool could write it (format version 1, docs/patch-format.md sections 1
# and 2), for what the release tool refuses to build: the library must refuse it, too.

@dataclass(frozen=True)
class HandEntry:
    op: str        # "add" (content is the new content, stored) or "delete" (the old content)
    path: str
    content: bytes


def hand_made_patch(entries: list[HandEntry]) -> bytes:
    """Header, manifest and stored payloads for add and delete entries."""
    zero = bytes(32)
    adds = [entry for entry in entries if entry.op == "add"]
    # Fixed-size fields: 4 + path + 2 x (8 + 32) + 1 per entry, 64 per payload descriptor.
    manifest_size = 4 + sum(85 + len(entry.path.encode()) for entry in entries) + 64 * len(adds)
    offset = 128 + manifest_size  # the payload area, payloads in manifest order
    manifest = struct.pack("<I", len(entries))
    for entry in entries:
        path = entry.path.encode()
        digest = hashlib.sha256(entry.content).digest()
        op, old, new = ((1, (0, zero), (len(entry.content), digest)) if entry.op == "add"
                        else (4, (len(entry.content), digest), (0, zero)))
        manifest += struct.pack("<BBH", op, 0, len(path)) + path
        manifest += struct.pack("<Q32sQ32s", *old, *new)
        if entry.op == "add":
            manifest += b"\x01" + struct.pack("<BBHIQQQ32s", 1, 0, 0, 0, offset,
                                              len(entry.content), len(entry.content), digest)
            offset += len(entry.content)
        else:
            manifest += b"\x00"
    assert len(manifest) == manifest_size
    payloads = b"".join(entry.content for entry in adds)
    area = 128 + manifest_size
    header = b"TLV2PTCH" + struct.pack("<HHIQQQ32sQQ", 1, 128, 0, area + len(payloads), 128,
                                       manifest_size, hashlib.sha256(manifest).digest(), area,
                                       len(payloads))
    header += bytes(124 - len(header))
    return header + struct.pack("<I", zlib.crc32(header)) + manifest + payloads


def package_by_hand(updater: Path, data: bytes, target: Path) -> Path:
    """The updater image, the patch data and the trailer (section 2), without the release
    tool's checks."""
    image = updater.read_bytes()
    target.write_bytes(image + data + struct.pack("<III4s", len(data), zlib.crc32(data),
                                                  len(image), b"DKNJ"))
    return target
