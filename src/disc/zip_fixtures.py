#!/usr/bin/env python3
"""Zip archives for the extraction tests, written with Python's zipfile and damaged on purpose.

Run as a script, it writes the unit tests' archives into the directory it is given. The
end-to-end scenarios import it to build the archives they put on the discs.
"""
import io
import struct
import sys
import zipfile
import zlib
from pathlib import Path

MEMBER = "TLData\\Res\\Objects\\objects.package"

_LOCAL_SIGNATURE = b"PK\x03\x04"
_CENTRAL_SIGNATURE = b"PK\x01\x02"
_END_SIGNATURE = b"PK\x05\x06"


def content(size, seed=1):
    """size bytes that deflate well but not to nothing, different for each seed."""
    line = bytearray()
    value = seed
    while len(line) < 4096:
        value = (value * 1103515245 + 12345) & 0x7FFFFFFF
        line += b"%08x objects.package record %d\n" % (value, value % 997)
    block = bytes(line)
    return (block * (size // len(block) + 1))[:size]


def archive(members, method=zipfile.ZIP_DEFLATED):
    """The bytes of a zip archive holding (name, data) pairs; names are stored exactly as given."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=method) as zip_file:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2004, 5, 6, 7, 8, 10))
            info.compress_type = method
            zip_file.writestr(info, data)
    return buffer.getvalue()


def _central_entries(data):
    """Offsets of the central directory entries of an archive without a comment."""
    end = data.rindex(_END_SIGNATURE)
    count, _, start = struct.unpack_from("<HII", data, end + 10)
    offsets = []
    offset = start
    for _ in range(count):
        assert data[offset:offset + 4] == _CENTRAL_SIGNATURE
        offsets.append(offset)
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, offset + 28)
        offset += 46 + name_length + extra_length + comment_length
    return offsets


def with_crc(data, crc):
    """The single-member archive data with the CRC-32 in both headers replaced by crc."""
    patched = bytearray(data)
    (central,) = _central_entries(data)
    (local,) = struct.unpack_from("<I", data, central + 42)
    struct.pack_into("<I", patched, local + 14, crc)
    struct.pack_into("<I", patched, central + 16, crc)
    return bytes(patched)


def member_crc(data):
    (central,) = _central_entries(data)
    return struct.unpack_from("<I", data, central + 16)[0]


def raw_archive(name, stream, method, crc, size, base=0):
    """The bytes of a one-member archive written field by field: stream as the member's data,
    crc and size as its recorded CRC-32 and uncompressed size, and every offset counted from
    base bytes before the archive's first byte."""
    name_bytes = name.encode("ascii")
    fields = struct.pack("<HHHHHIIIH", 20, 0, method, 0x3CE8, 0x30A6, crc, len(stream), size,
                         len(name_bytes))
    local = _LOCAL_SIGNATURE + fields + struct.pack("<H", 0) + name_bytes
    central = (_CENTRAL_SIGNATURE + struct.pack("<H", 20) + fields +
               struct.pack("<HHHHII", 0, 0, 0, 0, 0, base) + name_bytes)
    directory_offset = base + len(local) + len(stream)
    end = _END_SIGNATURE + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), directory_offset, 0)
    return local + stream + central + end


def _deflate(*parts):
    """A raw deflate stream of the parts, flushed to a byte boundary between them; also the
    offset at which each part after the first begins."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    stream = b""
    starts = []
    for index, part in enumerate(parts):
        if index:
            stream += compressor.flush(zlib.Z_FULL_FLUSH)
            starts.append(len(stream))
        stream += compressor.compress(part)
    return stream + compressor.flush(), starts


def corrupt_stream(name, payload, good_bytes):
    """A deflated member whose stream inflates good_bytes of payload and then meets a block of
    the reserved type 3, which inflate always rejects. Size and CRC-32 are payload's."""
    stream, (boundary,) = _deflate(payload[:good_bytes], payload[good_bytes:])
    damaged = bytearray(stream)
    damaged[boundary] |= 0x06  # the block type bits of the next block header
    return raw_archive(name, bytes(damaged), zipfile.ZIP_DEFLATED, zlib.crc32(payload),
                       len(payload))


def short_stream(name, payload, kept_bytes):
    """A member whose headers record payload (size and CRC-32) but whose stream ends cleanly
    after kept_bytes: a damaged copy that inflates without error yet comes out short."""
    stream, _ = _deflate(payload[:kept_bytes])
    return raw_archive(name, stream, zipfile.ZIP_DEFLATED, zlib.crc32(payload), len(payload))


def write_past(path, gap, name, payload):
    """Writes a stored one-member archive whose first byte lies gap bytes into the file, after a
    sparse hole, with absolute offsets, so reading it needs positions past gap."""
    data = raw_archive(name, payload, zipfile.ZIP_STORED, zlib.crc32(payload), len(payload), gap)
    with open(path, "wb") as out:
        out.truncate(gap)
        out.seek(gap)
        out.write(data)


# The unit tests' archives: file name -> bytes. Sizes keep the set small but give the
# extraction several chunks of 1,024,000 bytes.
PAYLOAD = content(2_500_000)
OTHER = content(40_000, seed=2)
GAP_PAYLOAD = content(300_000, seed=3)
GAP = 3 * 1024**3  # the archive past 3 GiB


def unit_archives():
    good = archive([("TLData\\Res\\Objects\\other.package", OTHER), (MEMBER, PAYLOAD)])
    return {
        "member.zip": good,
        "stored.zip": archive([(MEMBER, PAYLOAD)], zipfile.ZIP_STORED),
        "mixed_case.zip": archive([("tldata\\RES\\objects\\OBJECTS.Package", PAYLOAD)]),
        "empty_member.zip": archive([(MEMBER, b"")]),
        "forward_slash.zip": archive([("TLData/Res/Objects/objects.package", PAYLOAD)]),
        "missing_member.zip": archive([("TLData\\Res\\Objects\\other.package", OTHER)]),
        "corrupt_stream.zip": corrupt_stream(MEMBER, PAYLOAD, 1_500_000),
        "crc_mismatch.zip": with_crc(archive([(MEMBER, PAYLOAD)]),
                                     member_crc(archive([(MEMBER, PAYLOAD)])) ^ 0x00800000),
        "short_stream.zip": short_stream(MEMBER, PAYLOAD, 1_500_000),
        "not_a_zip.zip": content(5000, seed=4),
    }


def main(argv):
    if len(argv) != 2:
        print("usage: zip_fixtures.py DIRECTORY", file=sys.stderr)
        return 2
    directory = Path(argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in unit_archives().items():
        (directory / name).write_bytes(data)
    (directory / "payload.bin").write_bytes(PAYLOAD)
    (directory / "gap_payload.bin").write_bytes(GAP_PAYLOAD)
    write_past(directory / "past_3gib.zip", GAP, MEMBER, GAP_PAYLOAD)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
