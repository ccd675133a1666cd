"""Windows and controls as the driver reports them, and screen pixels."""

from __future__ import annotations

import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from .errors import HANG, BenchError
from .product import MESSAGE_BOX_TEXT_ID

WS_VISIBLE = 0x10000000


@dataclass
class Control:
    hwnd: int
    id: int
    cls: str
    text: str
    style: int
    visible: bool
    enabled: bool
    rect: tuple[int, int, int, int]

    @property
    def center(self) -> tuple[int, int]:
        left, top, right, bottom = self.rect
        return (left + right) // 2, (top + bottom) // 2


@dataclass
class Window:
    hwnd: int
    pid: int
    image: str
    cls: str
    caption: str
    owner: int
    style: int
    visible: bool
    enabled: bool
    foreground: bool
    rect: tuple[int, int, int, int]
    controls: list[Control]

    @staticmethod
    def from_json(item: dict) -> "Window":
        return Window(
            hwnd=int(item["hwnd"], 16), pid=item["pid"], image=item["image"], cls=item["class"],
            caption=item["caption"], owner=int(item["owner"], 16), style=int(item["style"], 16),
            visible=item["visible"], enabled=item["enabled"], foreground=item["foreground"],
            rect=tuple(item["rect"]),
            controls=[Control(hwnd=int(c["hwnd"], 16), id=c["id"], cls=c["class"], text=c["text"],
                              style=int(c["style"], 16), visible=c["visible"],
                              enabled=c["enabled"], rect=tuple(c["rect"]))
                      for c in item["controls"]])

    def control(self, control_id: int) -> Control:
        for control in self.controls:
            if control.id == control_id:
                return control
        raise BenchError(f"window {self.cls!r} {self.caption!r} has no control {control_id}")

    def has_control(self, control_id: int) -> bool:
        return any(c.id == control_id for c in self.controls)

    @property
    def close_box(self) -> tuple[int, int]:
        """Where Wine's own frame (no window manager) draws the caption's close box: the
        top-right button, measured on this bench's screenshots."""
        left, top, right, bottom = self.rect
        return right - 13, top + 11

    @property
    def buttons(self) -> list[Control]:
        """The visible buttons (a message box being set up also holds, still marked visible,
        the buttons of the kinds it does not use, until it destroys them)."""
        return [c for c in self.controls
                if c.cls.lower() == "button" and c.style & WS_VISIBLE]

    @property
    def is_message_box(self) -> bool:
        return self.cls == "#32770" and self.has_control(MESSAGE_BOX_TEXT_ID)

    @property
    def message_text(self) -> str:
        return self.control(MESSAGE_BOX_TEXT_ID).text


@dataclass
class PixelRows:
    """Screen pixels of a client area, as runs of equal colour along rows."""
    rect: tuple[int, int, int, int]
    width: int
    height: int
    rows: dict[int, list[tuple[int, int]]]  # y -> [(0xRRGGBB, count), ...]

    def runs(self, y: int | None = None) -> list[tuple[int, int]]:
        return self.rows[self.height // 2 if y is None else y]


def parse_runs(text: str) -> list[tuple[int, int]]:
    runs = []
    for part in text.split(","):
        colour, count = part.split("*")
        runs.append((int(colour, 16), int(count)))
    return runs


class Image:
    """A screenshot's pixels (read through ImageMagick), to measure what was on screen."""

    def __init__(self, path: Path):
        data = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], check=True,
                              capture_output=True, timeout=HANG).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not header:
            raise BenchError(f"cannot read {path}")
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self._pixels = data[header.end():]

    def pixel(self, x: int, y: int) -> int:
        at = (y * self.width + x) * 3
        r, g, b = self._pixels[at:at + 3]
        return (r << 16) | (g << 8) | b

    def runs(self, y: int, x0: int = 0, x1: int | None = None) -> list[tuple[int, int]]:
        """Runs of equal colour along row y, from x0 up to (not including) x1."""
        runs: list[tuple[int, int]] = []
        for x in range(x0, self.width if x1 is None else x1):
            colour = self.pixel(x, y)
            if runs and runs[-1][0] == colour:
                runs[-1] = (colour, runs[-1][1] + 1)
            else:
                runs.append((colour, 1))
        return runs
