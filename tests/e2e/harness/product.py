"""What the bench knows of the updater and the game: exit codes, names, ids."""

from __future__ import annotations

import re

from .paths import RESOURCE_IDS_HEADER

EXIT_OK = 0
EXIT_FAILED = 255  # the updater's -1, as a Linux exit status

GAME_KEY = r"HKLM\SOFTWARE\VORNAK GAMES\The Tilv 2"
GAME_MUTEX = "Global\\The Tilv 2"
DEFAULT_INSTALL = r"C:\Games\The Tilv 2"
DEFAULT_UPDATER = r"C:\Update\updater.exe"
MiB = 1 << 20

# Control ids the scenarios look for.
MESSAGE_BOX_TEXT_ID = 0xFFFF  # the static text of a system message box
IDOK, IDCANCEL = 1, 2


def resource_ids() -> dict[str, int]:
    """The updater's numeric resource and control ids, from the header its .rc and code share."""
    ids = {}
    for match in re.finditer(r"^\s*#define\s+(\w+)\s+(\d+)\s*$",
                             RESOURCE_IDS_HEADER.read_text(), re.M):
        ids[match.group(1)] = int(match.group(2))
    return ids
