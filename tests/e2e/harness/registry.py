"""Registry values as the scenarios give them, written into a prefix's hives before its
wineserver starts."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

REG_SZ, REG_BINARY, REG_DWORD = 1, 3, 4
READ_ONLY_DACL = "D:P(A;;KR;;;WD)"  # the player may read the key but not write it


@dataclass(frozen=True)
class RegValue:
    type: int
    data: bytes

    @staticmethod
    def sz(text: str) -> "RegValue":
        """A REG_SZ value with its terminator, as an installer writes it."""
        return RegValue(REG_SZ, (text + "\0").encode("utf-16-le"))

    @staticmethod
    def sz_unterminated(text: str) -> "RegValue":
        """A REG_SZ value whose stored data has no terminating zero."""
        return RegValue(REG_SZ, text.encode("utf-16-le"))

    @staticmethod
    def raw(data: bytes, type: int = REG_BINARY) -> "RegValue":
        """Exact bytes, returned as they are by RegQueryValueExA (REG_BINARY by default)."""
        return RegValue(type, bytes(data))

    def wine_text(self) -> str:
        """The value in Wine's registry file format."""
        hex_bytes = ",".join(f"{b:02x}" for b in self.data)
        return f"hex:{hex_bytes}" if self.type == REG_BINARY else f"hex({self.type:x}):{hex_bytes}"


def as_value(value) -> RegValue:
    return value if isinstance(value, RegValue) else RegValue.sz(str(value))


def wine_key_name(path: str) -> str:
    return path.replace("\\", "\\\\")


def wine_value_name(name: str) -> str:
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def append_to_hives(prefix: Path, machine: dict[str, dict[str, RegValue]],
                    user: dict[str, dict[str, RegValue]]) -> None:
    """Appends keys (HKLM paths to system.reg, HKCU paths to user.reg) with their values."""
    for hive, keys in (("system.reg", machine), ("user.reg", user)):
        if not keys:
            continue
        with open(prefix / hive, "a", encoding="utf-8") as handle:
            for key, values in keys.items():
                path = key[5:] if key.upper().startswith("HKLM\\") else key
                handle.write(f"\n[{wine_key_name(path)}] 0\n")
                for name, value in values.items():
                    handle.write(f"{wine_value_name(name)}={value.wine_text()}\n")
