"""The status dialog of a real run: its texts in the player's language, the ways to cancel the
run from it, and the red progress bar measured on screenshots.

The runs that must keep the dialog up use the test-only updater that carries the scripted
patch library (updater_scripted.exe); its script keeps the library calling back until the run
is cancelled. The bar's extreme values (-5 cannot come from the library) are stepped through
by status_dialog_host.exe, which shows the real dialog from the real template over the real
main window and calls SetProgress.
"""

from __future__ import annotations

import contextlib

import pytest

from harness import EXIT_FAILED, HANG, IDCANCEL, WIN32_BUILD, BenchError, Image, wait_until

SCRIPTED_UPDATER = WIN32_BUILD / "updater_scripted.exe"
DIALOG_HOST = WIN32_BUILD / "tests" / "e2e" / "programs" / "status_dialog_host.exe"

HEADING, SECOND_HEADING, STATUS_LINE, PROGRESS_AREA = 1013, 1014, 1015, 1016
BLACK, RED, WHITE = 0x000000, 0xFF0000, 0xFFFFFF
WM_SYSCOMMAND, SC_CLOSE = 0x0112, 0xF060


def built(path):
    if not path.exists():
        raise BenchError(f"{path} is missing: build the win32 preset first")
    return path


def start_held_run(scenario, monkeypatch, script="hold 6 forever\n", locale="en_US"):
    """A run past every check whose patch library calls back until the run is cancelled."""
    scenario.locale = locale
    scenario.install(game="v1021")  # no disc restore: the patch follows the status dialog
    scenario.write_file(r"C:\Bench\script.txt", script.encode())
    monkeypatch.setenv("TILV2_PATCH_SCRIPT", r"C:\Bench\script.txt")
    monkeypatch.setenv("TILV2_PATCH_RECORD", r"C:\Bench\record.txt")
    run = scenario.run_updater("-noadmincheck", exe=built(SCRIPTED_UPDATER))
    dialog = scenario.driver.wait(cls="#32770", has_control=PROGRESS_AREA, visible=True)
    # The dialog is visible as soon as it is created, before its texts are set; once the
    # library has started (its record begins), the run is past all of that.
    record = scenario.unix_path(r"C:\Bench\record.txt")
    def library_started():
        if run.exit_code is not None:
            raise BenchError(f"the run ended (exit {run.exit_code}) before the patch library "
                             "started")
        return record.exists() and record.read_text(errors="replace").startswith("cmdline")

    wait_until(library_started, "the patch library's start", describe=scenario.describe_windows)
    return run, scenario.driver.wait(hwnd=dialog.hwnd)


def expected_bar(x, y, width, height, red_end):
    """Black 1-pixel frame; inside it red for x < red_end, white after."""
    if x in (0, width - 1) or y in (0, height - 1):
        return BLACK
    return RED if x < red_end else WHITE


def bar_mismatch(image, rect, red_end):
    """The first pixel of the progress area (screen rect) that is off, described, or None."""
    left, top, right, bottom = rect
    width, height = right - left, bottom - top
    for y in range(height):
        for x in range(width):
            want = expected_bar(x, y, width, height, red_end)
            got = image.pixel(left + x, top + y)
            if got != want:
                return f"pixel ({x}, {y}) of {width}x{height} is {got:06x}, expected {want:06x}"
    return None


def settled_bar(scenario, label, area, red_end):
    """A screenshot of the bar and its first wrong pixel (None: none): taken again while the
    screen has not yet caught up with the run, until it shows the bar or the wait ends."""
    last = {}

    def shows_bar():
        last["image"] = Image(scenario.screenshot(label))
        last["mismatch"] = bar_mismatch(last["image"], area, red_end)
        return last["mismatch"] is None

    with contextlib.suppress(BenchError):
        wait_until(shows_bar, f"the bar red up to {red_end}", poll=0.1)
    return last["image"], last["mismatch"]


def red_end_for(width, percent):
    """Where the red ends after the bar rose to percent: GDI's null-pen rectangle
    (1, 1, fill, bottom) fills up to fill - 1, fill = width * percent // 100."""
    return width * max(0, min(100, percent)) // 100 - 1


def finish_without_boxes(run, timeout=HANG):
    """Runs to the end; the boxes shown on the way (the finish answers and records them)."""
    return run.finish(timeout=timeout)


@pytest.mark.parametrize("locale", ["en_US", "de_DE", "ja_JP"])
def test_dialog_shows_heading_caption_and_cancel_in_the_players_language(
        scenario, monkeypatch, locale):
    run, dialog = start_held_run(scenario, monkeypatch, locale=locale)
    main = scenario.driver.wait(cls="CustomPatchWClass")
    assert dialog.caption == scenario.text("MsgApplying")
    assert dialog.control(HEADING).text == scenario.text("MsgTitle")
    assert dialog.control(IDCANCEL).text == scenario.text("MsgCancel")
    assert dialog.control(SECOND_HEADING).text == ""
    assert dialog.owner == main.hwnd
    assert dialog.visible and dialog.enabled
    if locale != "en_US":
        assert scenario.text("MsgApplying") != scenario.bench.catalogue.text(0, "MsgApplying")
    # AutoPlay stays quiet while either window is in front.
    answer = scenario.driver.send_message(dialog, registered="QueryCancelAutoPlay")
    assert (answer["result"], answer["msgresult"]) == (1, 1)
    assert scenario.driver.send_message(main, registered="QueryCancelAutoPlay")["result"] == 1
    # The bar starts as the frame only.
    _, mismatch = settled_bar(scenario, "dialog", dialog.control(PROGRESS_AREA).rect, red_end=0)
    assert mismatch is None

    scenario.driver.press(dialog, id=IDCANCEL)
    outcome = finish_without_boxes(run)
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])



CANCEL_WAYS = {
    "driver presses Cancel": lambda s, d: s.driver.press(d, id=IDCANCEL),
    "real click on Cancel": lambda s, d: s.click(*d.control(IDCANCEL).center),
    "close box (system command)": lambda s, d: s.driver.send_message(
        d, message=WM_SYSCOMMAND, wparam=SC_CLOSE),
    "real click on the close box": lambda s, d: s.click(*d.close_box),
    "close request (WM_CLOSE)": lambda s, d: s.driver.close(d),
}


@pytest.mark.parametrize("way", sorted(CANCEL_WAYS))
def test_cancel_ends_the_run_with_minus_one_and_no_message(scenario, monkeypatch, way):
    run, dialog = start_held_run(scenario, monkeypatch)
    scenario.driver.wait_foreground(dialog)  # where real key presses and clicks go
    CANCEL_WAYS[way](scenario, dialog)
    outcome = finish_without_boxes(run)
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])
    record = scenario.unix_path(r"C:\Bench\record.txt").read_text(errors="replace")
    assert "null" in record, f"the library was never told to stop: {record}"


def test_bar_in_a_real_run_follows_the_library(scenario, monkeypatch):
    """Progress notifications (id 5, fraction of 32768) move the bar of the real updater; id 22
    sets it back to 0. Each step waits for a file so the screen can be measured."""
    script = "".join([
        r"wait-file C:\Bench\go0 60000" "\n",
        "call 5 u32 13108\n",           # 13108 * 100 // 32768 = 40 %
        r"wait-file C:\Bench\go1 60000" "\n",
        "call 5 u32 49152\n",           # 150 %: drawn as 100
        r"wait-file C:\Bench\go2 60000" "\n",
        "call 22\n",                    # back to 0
        "hold 6 forever\n",
    ])
    run, dialog = start_held_run(scenario, monkeypatch, script=script)
    area = dialog.control(PROGRESS_AREA).rect
    width = area[2] - area[0]
    for step, (label, red_end) in enumerate([("0", 0), ("40", red_end_for(width, 40)),
                                             ("150", red_end_for(width, 100)), ("22", 0)]):
        image, mismatch = settled_bar(scenario, f"run-bar-{label}", area, red_end)
        assert mismatch is None, f"at step {label}"
        rows = scenario.driver.pixels(dialog, control=PROGRESS_AREA, all_rows=True)
        for y in range(rows.height):
            assert rows.runs(y) == image.runs(area[1] + y, area[0], area[2]), f"row {y}"
        if step < 3:
            scenario.write_file(rf"C:\Bench\go{step}", b"")
    scenario.driver.press(dialog, id=IDCANCEL)
    outcome = finish_without_boxes(run)
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])


# The host's steps: the value passed to SetProgress (None: as the dialog opens), the value
# stored after the redraw, and where the red ends for a bar width (None: no red).
HOST_STEPS = [
    ("0-frame-only", None, 0, 0),
    ("40", 40, 40, 40),
    ("100", 100, 100, 100),
    ("after-150", 150, 100, 100),
    ("after-minus-5", -5, 0, 0),
]


def test_bar_pixels_at_each_value(scenario):
    """The real dialog stepped through 0, 40, 100, 150 and -5: every pixel of the progress
    area is the black frame, red from x = 1 up to the fill, or white after it."""
    steps_file = r"C:\Bench\steps.txt"
    values = [str(value) for _, value, _, _ in HOST_STEPS if value is not None]
    host = scenario.run_updater(steps_file, *values, exe=built(DIALOG_HOST),
                                location=r"C:\Bench\status_dialog_host.exe")
    steps_path = scenario.unix_path(steps_file)
    for index, (label, _, stored, percent) in enumerate(HOST_STEPS):
        def reached():
            lines = steps_path.read_text().splitlines() if steps_path.exists() else []
            return next((entry for entry in lines if entry.startswith(f"step {index} ")), None)

        line = wait_until(reached, f"the host's step {index}")
        _, _, stored_now, left, top, right, bottom = line.split()
        area = (int(left), int(top), int(right), int(bottom))
        width = area[2] - area[0]
        assert int(stored_now) == stored, label
        shot = scenario.screenshot(f"bar-{label}")
        image = Image(shot)
        assert width > 100 and area[3] - area[1] > 5, area
        assert bar_mismatch(image, area, red_end_for(width, percent)) is None, \
            f"{label}: see {shot}"
        scenario.write_file(rf"C:\Bench\steps.txt.{index}.next", b"")
    assert host.wait() == 0
