"""Reading the parts of a 32-bit PE image the hardening scenarios look at: the names of the
DLLs it imports and its resources."""

from __future__ import annotations

import struct
from dataclasses import dataclass

IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2


@dataclass(frozen=True)
class PeImage:
    data: bytes

    def _header(self) -> tuple[int, int, int]:
        """(offset of the optional header, its size, number of sections)."""
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[:2] != b"MZ" or self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        sections, = struct.unpack_from("<H", self.data, pe + 6)
        optional_size, = struct.unpack_from("<H", self.data, pe + 20)
        if struct.unpack_from("<H", self.data, pe + 24)[0] != 0x10B:
            raise ValueError("not a 32-bit image")
        return pe + 24, optional_size, sections

    def directory(self, index: int) -> tuple[int, int]:
        """(RVA, size) of a data directory; (0, 0) when the image has none."""
        optional, _, _ = self._header()
        return struct.unpack_from("<II", self.data, optional + 96 + 8 * index)

    def offset(self, rva: int) -> int:
        """The file offset of an RVA."""
        optional, optional_size, sections = self._header()
        for index in range(sections):
            entry = optional + optional_size + 40 * index
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", self.data,
                                                                      entry + 8)
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def _text(self, rva: int) -> str:
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self) -> list[str]:
        """The DLL names of the import directory, as the image spells them."""
        rva, _ = self.directory(IMPORT_DIRECTORY)
        names = []
        at = self.offset(rva) if rva else None
        while at is not None:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunks):
                break
            names.append(self._text(name))
            at += 20
        return names

    def resource(self, type_id: int, name_id: int) -> bytes | None:
        """The data of the first language of a resource with numeric type and name."""
        rva, _ = self.directory(RESOURCE_DIRECTORY)
        if not rva:
            return None
        base = self.offset(rva)

        def find(table: int, wanted: int | None) -> int | None:
            named, numbered = struct.unpack_from("<HH", self.data, base + table + 12)
            for index in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data,
                                                   base + table + 16 + 8 * index)
                if wanted is None or (not ident & 0x80000000 and ident == wanted):
                    return target
            return None

        entry = find(0, type_id)
        for wanted in (name_id, None):
            if entry is None or not entry & 0x80000000:
                return None
            entry = find(entry & 0x7FFFFFFF, wanted)
        if entry is None or entry & 0x80000000:
            return None
        data_rva, size = struct.unpack_from("<II", self.data, base + entry)
        start = self.offset(data_rva)
        return self.data[start:start + size]
