"""The updater's message texts, read from the C++ source of the catalogue.

The scenarios compare what the updater shows with these texts, so they are read straight from
src/text/catalogue_texts.cpp: the initializer of `kCatalogueTexts` is tokenised (string
literals with their escapes, adjacent literals joined, braces giving the nesting), which does not
depend on how the source is laid out or commented.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

# Message ids in catalogue order.
MESSAGE_NAMES = (
    "MsgTitle", "MsgApplying", "MsgReverting", "MsgCancel", "MsgOk", "MsgUpToDate",
    "MsgLowDiskSpace", "MsgNotInstalled", "MsgSuccess", "MsgNeedAdmin", "MsgUpdateError",
    "MsgGameRunning", "MsgCompanionRunning", "MsgWrongPatchDvd", "MsgWrongPatchCd",
    "MsgInsertCd4", "MsgInsertDvd", "MsgCopyFailed",
)
LANGUAGE_COUNT = 21


class CatalogueError(Exception):
    pass


@dataclass(frozen=True)
class Catalogue:
    columns: tuple[tuple[str, ...], ...]  # columns[language column][message id]

    def text(self, column: int, message: str) -> str:
        return self.columns[column][MESSAGE_NAMES.index(message)]


_SIMPLE_ESCAPES = {"n": 0x0A, "t": 0x09, "r": 0x0D, "a": 0x07, "b": 0x08, "f": 0x0C,
                   "v": 0x0B, "\\": 0x5C, "'": 0x27, '"': 0x22, "?": 0x3F}


def _literal_units(body: str) -> list[int]:
    """UTF-16 code units of the body of a u"..." literal (escapes resolved)."""
    units: list[int] = []
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            units.extend(_utf16(ord(c)))
            i += 1
            continue
        e = body[i + 1]
        if e in _SIMPLE_ESCAPES:
            units.append(_SIMPLE_ESCAPES[e])
            i += 2
        elif e in "uU":
            width = 4 if e == "u" else 8
            units.extend(_utf16(int(body[i + 2:i + 2 + width], 16)))
            i += 2 + width
        elif e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            units.append(int(m.group(0), 16) & 0xFFFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            units.append(int(m.group(0), 8))
            i += 1 + len(m.group(0))
        else:
            raise CatalogueError(f"unknown escape \\{e}")
    return units


def _utf16(code_point: int) -> list[int]:
    if code_point < 0x10000:
        return [code_point]
    v = code_point - 0x10000
    return [0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF)]


_TOKEN = re.compile(
    r'''(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<string>(?:u8|u|U|L)?"(?P<body>(?:[^"\\\n]|\\.)*)")
      | (?P<punct>[{},;=])
      | (?P<space>\s+)
      | (?P<other>[^\s{},;="/]+|/)''',
    re.S | re.X)


def parse(source: str) -> Catalogue:
    start = source.find("kCatalogueTexts")
    while start >= 0 and not re.match(r"kCatalogueTexts\s*\[[^\]]*\]\s*\[[^\]]*\]\s*=",
                                      source[start:]):
        start = source.find("kCatalogueTexts", start + 1)
    if start < 0:
        raise CatalogueError("no definition of kCatalogueTexts")
    text = source[source.index("=", start) + 1:]

    stack: list[list] = []
    root = None
    pending: list[int] | None = None  # units of adjacent literals being joined
    for m in _TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("comment", "space"):
            continue
        if kind == "string":
            if not m.group(0).startswith('u"'):
                raise CatalogueError(f"not a u\"\" literal: {m.group(0)[:20]}")
            pending = (pending or []) + _literal_units(m.group("body"))
            continue
        if pending is not None:
            if not stack:
                raise CatalogueError("text outside braces")
            stack[-1].append(bytes(b for u in pending for b in u.to_bytes(2, "little"))
                             .decode("utf-16-le"))
            pending = None
        if kind == "punct" and m.group(0) == "{":
            stack.append([])
        elif kind == "punct" and m.group(0) == "}":
            done = stack.pop()
            if stack:
                stack[-1].append(done)
            else:
                root = done
                break
        elif kind == "other":
            raise CatalogueError(f"unexpected token {m.group(0)!r} in the initializer")
    if root is None:
        raise CatalogueError("unterminated initializer")
    if len(root) != LANGUAGE_COUNT or any(
            not isinstance(col, list) or len(col) != len(MESSAGE_NAMES)
            or not all(isinstance(t, str) for t in col) for col in root):
        raise CatalogueError(f"expected {LANGUAGE_COUNT} columns of {len(MESSAGE_NAMES)} texts")
    return Catalogue(tuple(tuple(col) for col in root))


def load(path: Path) -> Catalogue:
    return parse(path.read_text(encoding="utf-8"))
