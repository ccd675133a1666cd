"""The player's language: the glibc locales the scenarios run under."""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path

from .errors import HANG, BenchError


@dataclass(frozen=True)
class Locale:
    name: str                 # glibc locale, e.g. "ja_JP" (always used with UTF-8)
    langid: int               # what GetUserDefaultLangID gives under it
    acp: int                  # the ANSI code page Wine takes from it
    column: int               # the catalogue column the updater should select
    # Font replacements the run adds for itself: a Thai Windows has Thai glyphs in its UI font
    # (Tahoma); here Tahoma is otherwise missing and falls back to a CJK font without them.
    fonts: tuple[tuple[str, str], ...] = ()


LOCALES = {loc.name: loc for loc in (
    Locale("en_US", 0x0409, 1252, 0),
    Locale("en_GB", 0x0809, 1252, 20),
    Locale("de_DE", 0x0407, 1252, 7),
    Locale("fr_FR", 0x040C, 1252, 6),
    Locale("ja_JP", 0x0411, 932, 10),
    Locale("ko_KR", 0x0412, 949, 11),
    Locale("zh_CN", 0x0804, 936, 15),
    Locale("zh_TW", 0x0404, 950, 19),
    Locale("th_TH", 0x041E, 874, 18, fonts=(("Tahoma", "Loma"),)),
    Locale("ru_RU", 0x0419, 1251, 0),  # a language the catalogue does not have: English
)}


def make_locales(directory: Path) -> None:
    """Compiles the locales the scenarios use into directory (their LOCPATH), in parallel."""
    directory.mkdir(parents=True, exist_ok=True)
    jobs = []
    for name in LOCALES:
        target = directory / f"{name}.UTF-8"
        if (target / "LC_CTYPE").exists():
            continue
        jobs.append((target, subprocess.Popen(
            ["localedef", "-i", name, "-f", "UTF-8", str(target)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)))
    for target, job in jobs:
        output = job.communicate(timeout=HANG)[0]
        if not (target / "LC_CTYPE").exists():
            raise BenchError(f"localedef {target.name} failed: {output.decode()}")
