"""The shipped updater signed with Authenticode: `tilv2patch package --sign-cert --sign-key`
signs it after the patch data and the trailer are in place, with a throwaway self-signed
certificate made for the run. The signature then follows the trailer; the library must still
find and check its patch data, and `osslsigncode verify` must accept the file.

| Situation | Signature | Message | Exit | Installation |
|---|---|---|---|---|
| the signed file as packaged | verifies | MsgSuccess | 0 | the new build |
| one byte of its patch data flipped (trailer CRC stale) | broken | MsgUpdateError | -1 | unchanged |
| the same, with the trailer CRC made to fit | broken | MsgUpdateError | -1 | unchanged |
"""

from __future__ import annotations

import shutil
import struct
import subprocess
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest

import patch_fixtures as fixtures
from harness import DEFAULT_INSTALL, EXIT_FAILED, EXIT_OK, HANG, WIN32_BUILD, BenchError
from game_builds import edited, game_data
from patch_fixtures import differences, leftovers, snapshot

DVD_REGION = "52190"
SHIPPED_AT = r"C:\Downloads\TheTilv2Update.exe"
KiB = 1 << 10


@dataclass(frozen=True)
class SignedRelease:
    old: Path
    new: Path
    shipped: Path
    certificate: Path


def run_tool(*command: str | Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(part) for part in command], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=HANG)


def verify_signature(shipped: Path, certificate: Path) -> subprocess.CompletedProcess:
    return run_tool("osslsigncode", "verify", "-CAfile", certificate, "-in", shipped)


@pytest.fixture(scope="module")
def signed_release(bench, tmp_path_factory):
    work = tmp_path_factory.mktemp("release-signed")
    certificate, key = work / "cert.pem", work / "key.pem"
    made = run_tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Tilv 2 test signer", "-keyout", key, "-out", certificate)
    if made.returncode != 0:
        raise BenchError(f"openssl could not make the test certificate:\n{made.stderr}")
    engine = game_data(51, 512 * KiB)
    old = {
        "TLBin/tilv2.exe": bench.game("v933").read_bytes(),
        "TLBin/engine.dll": engine,
        "TLData/Config/game.ini": b"[video]\r\nwidth=800\r\n",
    }
    new = dict(old)
    new.update({
        "TLBin/tilv2.exe": bench.game("v1022").read_bytes(),
        "TLBin/engine.dll": edited(engine, 52, 12),
        "TLData/Res/Levels/expansion_01.lvl": game_data(53, 256 * KiB),
    })
    old_root = fixtures.write_tree(work / "old", old)
    new_root = fixtures.write_tree(work / "new", new)
    patch, shipped = work / "update.tlp", work / "TheTilv2Update.exe"
    fixtures.tool("build", old_root, new_root, "-o", patch, "--threads", "2")
    fixtures.tool("package", WIN32_BUILD / "updater.exe", patch, "-o", shipped,
                  "--sign-cert", certificate, "--sign-key", key)
    key.unlink()
    yield SignedRelease(old_root, new_root, shipped, certificate)
    shutil.rmtree(work, ignore_errors=True)


def patch_data_span(blob: bytes) -> tuple[int, int]:
    """(offset, length) of the patch data of a signed updater, read the library's way: the
    certificate table entry (data directory 4) locates the signature, the zero padding before
    it is skipped, and the trailer ends there."""
    optional = struct.unpack_from("<I", blob, 0x3C)[0] + 24
    table, size = struct.unpack_from("<II", blob, optional + 96 + 4 * 8)
    if size == 0 or table + size != len(blob):
        raise BenchError("the shipped updater is not signed")
    end = table
    while blob[end - 1] == 0:
        end -= 1
    if table - end > 7:
        raise BenchError(f"{table - end} bytes of padding before the signature")
    length, _, offset, magic = struct.unpack_from("<III4s", blob, end - 16)
    if magic != b"DKNJ" or offset + length + 16 != end:
        raise BenchError("no trailer before the signature")
    return offset, length


def install(scenario, release: SignedRelease) -> Path:
    root = scenario.unix_path(DEFAULT_INSTALL)
    shutil.copytree(release.old, root)
    scenario.game_key(install_dir=DEFAULT_INSTALL, region=DVD_REGION)
    return root


def test_signed_updater_verifies_and_patches(scenario, signed_release):
    verified = verify_signature(signed_release.shipped, signed_release.certificate)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    root = install(scenario, signed_release)

    outcome = scenario.run_updater(exe=signed_release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert leftovers(root) == []
    assert differences(snapshot(root), snapshot(signed_release.new)) == []


@pytest.mark.parametrize("crc_fits", [False, True], ids=["trailer CRC stale", "trailer CRC fitted"])
def test_flipped_patch_data_byte_in_signed_file_changes_nothing(scenario, signed_release,
                                                                tmp_path, crc_fits):
    blob = bytearray(signed_release.shipped.read_bytes())
    offset, length = patch_data_span(blob)
    blob[offset + length // 2] ^= 0x01
    if crc_fits:
        struct.pack_into("<I", blob, offset + length + 4,
                         zlib.crc32(blob[offset:offset + length]))
    damaged = tmp_path / "damaged.exe"
    damaged.write_bytes(blob)
    assert verify_signature(damaged, signed_release.certificate).returncode != 0
    root = install(scenario, signed_release)
    before = snapshot(root)

    outcome = scenario.run_updater(exe=damaged, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    assert leftovers(root) == []
    assert differences(snapshot(root), before) == []
