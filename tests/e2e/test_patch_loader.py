"""The patch library as the real updater runs it: unpacked from its resource, loaded, called with
its command line, answered through the callback, and removed again.

The updater under test is updater_scripted.exe, which carries the scripted test library
(tests/e2e/programs/scriptlib): it plays the script named by TILV2_PATCH_SCRIPT and writes every reply
it gets to the record file named by TILV2_PATCH_RECORD. A `wait-file` line holds the library
(calling the callback, so the windows stay alive) until the test has looked at the screen and
creates the file. Every scenario installs build 1.0.0.1021, which needs no disc: the run goes
through its checks straight to the status dialog and the patch.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from harness import EXIT_FAILED, EXIT_OK, WIN32_BUILD, wait_until

SCRIPTED_UPDATER = WIN32_BUILD / "updater_scripted.exe"
NOLIB_UPDATER = WIN32_BUILD / "updater_nolib.exe"
UPDATER_PATH = r"C:\Update\updater.exe"
TEMP_DIR = r"C:\BenchTemp"
RED = 0xFF0000


class Library:
    """The script given to the scripted library and the record it keeps."""

    def __init__(self, scenario, monkeypatch, script: str = ""):
        self.scenario = scenario
        self.record_path = scenario.run_dir / "record.txt"
        self.script_path = scenario.run_dir / "script.txt"
        self.write_script(script)
        monkeypatch.setenv("TILV2_PATCH_SCRIPT", str(self.script_path))
        monkeypatch.setenv("TILV2_PATCH_RECORD", str(self.record_path))

    def write_script(self, script: str) -> None:
        self.script_path.write_text(script)

    def flag(self, name: str) -> str:
        """A file for a `wait-file` line; release(name) creates it."""
        return str(self.scenario.run_dir / f"go-{name}")

    def release(self, name: str) -> None:
        Path(self.flag(name)).touch()

    def lines(self) -> list[bytes]:
        if not self.record_path.exists():
            return []
        return self.record_path.read_bytes().splitlines()

    def text_lines(self) -> list[str]:
        return [line.decode("latin-1") for line in self.lines()]

    def replies(self) -> list[str]:
        """The record without its command line: "reply 12 \"ANSI\"", "hold 6 ...", "return 0"."""
        return self.text_lines()[1:]

    def wait_for(self, pattern: str, count: int = 1) -> None:
        """Waits until `count` record lines match the regular expression."""
        wait_until(lambda: sum(bool(re.fullmatch(pattern, line))
                               for line in self.text_lines()) >= count,
                   f"{count} record line(s) {pattern!r}", describe=self.text_lines)


def prepare(scenario, temp: bool = True, install_path: str | None = None) -> None:
    """A game that needs the patch and no disc; TEMP and TMP in a known directory."""
    if install_path is None:
        scenario.install(game="v1021")
    else:
        scenario.install(game="v1021", path=install_path)
    if temp:
        scenario.unix_path(TEMP_DIR).mkdir(parents=True, exist_ok=True)
        scenario.registry(r"HKCU\Environment", TEMP=TEMP_DIR, TMP=TEMP_DIR)


def temp_leftovers(scenario) -> list[Path]:
    return sorted(scenario.unix_path(TEMP_DIR).glob("pdl*.tmp"))


def status_dialog(scenario):
    ids = scenario.bench.resource_ids
    return scenario.driver.wait(has_control=ids["kStatusProgressItem"], visible=True)


def status_line(scenario) -> str:
    return status_dialog(scenario).control(scenario.bench.resource_ids["kStatusLineItem"]).text


def red_pixels(scenario) -> tuple[int, int]:
    """Red pixels along the middle row of the progress area, and the area's width."""
    ids = scenario.bench.resource_ids
    rows = scenario.driver.pixels(window=status_dialog(scenario), control=ids["kStatusProgressItem"])
    return sum(count for colour, count in rows.runs() if colour == RED), rows.width


def run(scenario, *args: str, exe: Path = SCRIPTED_UPDATER):
    return scenario.run_updater(*args, exe=exe, location=UPDATER_PATH)


# ---- replies and messages: one run per script -----------------------------------------------

REPLY_CASES = [
    # (name, switches, script, record after the command line, boxes, exit code)
    ("queries and ignored ids",
     (), "call 12\ncall 19\ncall 3\ncall 23\ncall 6\ncall 22\nreturn 0\n",
     ['reply 12 "ANSI"', 'reply 19 "Y"', 'reply 3 ""', 'reply 23 ""', 'reply 6 ""',
      'reply 22 ""', "return 0"],
     ["MsgSuccess"], EXIT_OK),
    ("errors 4 and 14 let the patch go on",
     (), "call 4\ncall 14\ncall 12\nreturn 0\n",
     ['reply 4 ""', 'reply 14 ""', 'reply 12 "ANSI"', "return 0"],
     ["MsgUpdateError", "MsgUpdateError", "MsgSuccess"], EXIT_OK),
    ("error 13 stops the patch",
     (), "call 13\ncall 12\ncall 19\ncall 5 u32 16384\ncall 4\nreturn 0\n",
     ["reply 13 null", "reply 12 null", "reply 19 null", "reply 5 null", "reply 4 null",
      "return 0"],
     ["MsgUpdateError", "MsgUpdateError"], EXIT_FAILED),
    *[(f"id {stop} stops silently",
       (), f"call {stop}\ncall 12\ncall 19\nreturn 0\n",
       [f"reply {stop} null", "reply 12 null", "reply 19 null", "return 0"],
       [], EXIT_FAILED) for stop in (15, 17, 18, 20)],
    ("silent: errors show nothing, replies are the same",
     ("-silent",), "call 4\ncall 14\ncall 12\ncall 13\ncall 19\nreturn 0\n",
     ['reply 4 ""', 'reply 14 ""', 'reply 12 "ANSI"', "reply 13 null", "reply 19 null",
      "return 0"],
     [], EXIT_FAILED),
    ("silent: success shows nothing", ("-silent",), "call 12\nreturn 0\n",
     ['reply 12 "ANSI"', "return 0"], [], EXIT_OK),
    *[(f"library result {result}", (), f"call 12\nreturn {result}\n",
       ['reply 12 "ANSI"', f"return {result}"], [], EXIT_FAILED) for result in (1, 32770, -1)],
]


@pytest.mark.parametrize("name,switches,script,record,boxes,exit_code", REPLY_CASES,
                         ids=[case[0] for case in REPLY_CASES])
def test_callback_replies(scenario, monkeypatch, name, switches, script, record, boxes,
                          exit_code):
    prepare(scenario)
    library = Library(scenario, monkeypatch, script)
    outcome = run(scenario, *switches).finish()
    assert library.replies() == record
    assert outcome.texts == [scenario.text(box) for box in boxes]
    assert outcome.exit_code == exit_code
    assert temp_leftovers(scenario) == []


# ---- what the status dialog shows while the library runs -----------------------------------

def test_progress_and_status_line_follow_the_notifications(scenario, monkeypatch):
    prepare(scenario)
    library = Library(scenario, monkeypatch)
    steps = [
        ("half", "call 5 u32 16384"),
        ("full", "call 5 u32 32768"),
        ("text", "call 7 hex 436166e9"),  # "Caf" and the byte 0xE9
        ("file", "call 8"),
        ("long", "call 7 text " + "x" * 1500),
    ]
    library.write_script("".join(f"{command}\nwait-file {library.flag(name)} 20000\n"
                                 for name, command in steps) + "return 0\n")
    updater = run(scenario)

    library.wait_for(r'reply 5 ""')
    red, width = red_pixels(scenario)
    assert abs(red - width // 2) <= 2, (red, width)
    library.release("half")

    library.wait_for(r'reply 5 ""', count=2)
    red, width = red_pixels(scenario)
    assert red >= width - 3, (red, width)
    library.release("full")

    library.wait_for(r'reply 7 ""')
    assert status_line(scenario) == "Café"
    assert red_pixels(scenario)[0] >= width - 3  # a text leaves the bar alone
    library.release("text")

    library.wait_for(r'reply 8 ""')
    assert status_line(scenario) == ""
    assert red_pixels(scenario)[0] == 0
    library.release("file")

    library.wait_for(r'reply 7 ""', count=2)
    assert status_line(scenario) == "x" * 1023  # cut to the 1023 units that fit
    library.release("long")

    box = updater.message_box()
    assert box.message_text == scenario.text("MsgSuccess")
    assert status_line(scenario) == scenario.text("MsgSuccess")
    outcome = updater.finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert library.replies()[-1] == "return 0"


# ---- the player stops the run while the library works ---------------------------------------

def _cancel_button(scenario):
    scenario.driver.press(status_dialog(scenario), id=scenario.bench.resource_ids["kStatusCancelItem"])


def _close_main_window(scenario):
    scenario.driver.close(cls="CustomPatchWClass")


@pytest.mark.parametrize("stop", [_cancel_button, _close_main_window],
                         ids=["cancel on the status dialog", "main window closed"])
def test_stopping_while_the_library_runs(scenario, monkeypatch, stop):
    prepare(scenario)
    library = Library(scenario, monkeypatch, "call 12\nhold 6 forever\ncall 19\nreturn 0\n")
    updater = run(scenario)
    library.wait_for(r'reply 12 "ANSI"')
    stop(scenario)
    outcome = updater.finish()
    replies = library.replies()
    assert re.fullmatch(r"hold 6 calls=\d+ last=null", replies[1]), replies
    # The library returns 0 after the stop: the run still fails, without a message.
    assert replies[2:] == ["reply 19 null", "return 0"]
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    assert temp_leftovers(scenario) == []


# ---- no library, no temporary directory -----------------------------------------------------

def test_updater_without_the_library(scenario, monkeypatch):
    prepare(scenario)
    library = Library(scenario, monkeypatch, "call 12\nreturn 0\n")
    outcome = run(scenario, exe=NOLIB_UPDATER).finish()
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    assert library.lines() == []  # nothing was loaded
    # Nothing was written: at most the empty file that named the temporary stays.
    assert all(path.stat().st_size == 0 for path in temp_leftovers(scenario))


def test_temporary_directory_where_no_file_can_be_created(scenario, monkeypatch):
    prepare(scenario, temp=False)
    scenario.unwritable_temp()
    library = Library(scenario, monkeypatch, "call 12\nreturn 0\n")
    outcome = run(scenario).finish()
    assert outcome.texts == []
    assert outcome.exit_code == EXIT_FAILED
    assert library.lines() == []


# ---- the command line -----------------------------------------------------------------------

def test_command_line_names_the_updater_and_the_install_dir_in_oem(scenario, monkeypatch):
    # Under de_DE the ANSI code page is 1252 (é = 0xE9) and the OEM code page 850 (é = 0x82).
    scenario.locale = "de_DE"
    install = r"C:\Spiele\Café Tilv 2"
    prepare(scenario, install_path=install)
    info = scenario.driver.sysinfo()
    assert (info["acp"], info["oemcp"]) == (1252, 850)
    library = Library(scenario, monkeypatch, "call 12\nreturn 0\n")
    outcome = run(scenario).finish()
    assert outcome.exit_code == EXIT_OK
    assert library.lines()[0] == (b'cmdline [/z "C:\\Update\\updater.exe" '
                                  b'"C:\\Spiele\\Caf\x82 Tilv 2" ]')
