"""The insert-disc prompt of a real run: an installed build of 900 needs the disc restore and
no drive carries the disc, so the updater asks for the disc of its edition until the player
inserts it or gives up."""

from __future__ import annotations

import time

import pytest

from harness import EXIT_FAILED, wait_until

PROMPT_TEXT, PROMPT_OK, PROMPT_CANCEL = 1001, 1002, 1003
STATUS_LINE, PROGRESS_AREA = 1015, 1016
WM_SYSCOMMAND, SC_CLOSE = 0x0112, 0xF060

DVD_REGION, CD_REGION = "52190", "52347"


def start_prompted_run(scenario, locale="en_US", region=DVD_REGION):
    scenario.locale = locale
    scenario.install(game="v900", region=region)
    run = scenario.run_updater("-noadmincheck")
    prompt = scenario.driver.wait(cls="#32770", has_control=PROMPT_TEXT, visible=True)
    return run, prompt


def still_prompting(scenario, run, prompt, settle=0.5):
    """The same prompt is still up after a moment, and the run goes on."""
    time.sleep(settle)
    assert run.exit_code is None
    now = scenario.driver.windows(has_control=PROMPT_TEXT, visible=True)
    return [window.hwnd for window in now] == [prompt.hwnd]


def next_prompt(scenario, run, previous):
    """Waits for a prompt other than the previous one (the run asked again)."""
    def asked_again():
        assert run.exit_code is None, "the run ended instead of asking again"
        return next((window for window in scenario.driver.windows(has_control=PROMPT_TEXT,
                                                                   visible=True)
                     if window.hwnd != previous.hwnd), None)

    return wait_until(asked_again, "a new prompt", describe=scenario.describe_windows)


@pytest.mark.parametrize("locale,region,message", [
    ("en_US", DVD_REGION, "MsgInsertDvd"),
    ("en_US", CD_REGION, "MsgInsertCd4"),
    ("de_DE", DVD_REGION, "MsgInsertDvd"),
    ("de_DE", CD_REGION, "MsgInsertCd4"),
    ("fr_FR", CD_REGION, "MsgInsertCd4"),
    ("ja_JP", DVD_REGION, "MsgInsertDvd"),
])
def test_prompt_asks_for_the_editions_disc_in_the_players_language(
        scenario, locale, region, message):
    run, prompt = start_prompted_run(scenario, locale, region)
    status = scenario.driver.wait(cls="#32770", has_control=PROGRESS_AREA)
    assert prompt.control(PROMPT_TEXT).text == scenario.text(message)
    assert prompt.control(PROMPT_OK).text == scenario.text("MsgOk")
    assert prompt.control(PROMPT_CANCEL).text == scenario.text("MsgCancel")
    assert prompt.caption == ""
    assert prompt.owner == status.hwnd and not status.enabled
    assert status.control(STATUS_LINE).text == "objects.package"
    answer = scenario.driver.send_message(prompt, registered="QueryCancelAutoPlay")
    assert (answer["result"], answer["msgresult"]) == (1, 1)
    time.sleep(0.3)
    both = (min(prompt.rect[0], status.rect[0]), min(prompt.rect[1], status.rect[1]),
            max(prompt.rect[2], status.rect[2]), max(prompt.rect[3], status.rect[3]))
    scenario.screenshot("prompt", region=both)

    scenario.driver.press(prompt, id=PROMPT_CANCEL)
    outcome = run.finish()
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])


def test_enter_chooses_ok_and_the_prompt_comes_back_while_the_disc_is_missing(scenario):
    run, prompt = start_prompted_run(scenario, "de_DE", CD_REGION)
    scenario.key("Return")  # a real key press; OK has the focus
    again = next_prompt(scenario, run, prompt)
    assert again.control(PROMPT_TEXT).text == scenario.text("MsgInsertCd4")
    assert again.caption == ""
    scenario.key("Return")
    third = next_prompt(scenario, run, again)
    scenario.click(*third.control(PROMPT_CANCEL).center)
    outcome = run.finish()
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])


def test_escape_leaves_the_prompt_open(scenario):
    run, prompt = start_prompted_run(scenario)
    scenario.key("Escape")
    assert still_prompting(scenario, run, prompt)
    scenario.key("Escape", "Escape")
    assert still_prompting(scenario, run, prompt)
    scenario.driver.press(prompt, id=PROMPT_OK)
    again = next_prompt(scenario, run, prompt)
    scenario.driver.press(again, id=PROMPT_CANCEL)
    outcome = run.finish()
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])



GIVE_UP_WAYS = {
    "driver presses Cancel": lambda s, p: s.driver.press(p, id=PROMPT_CANCEL),
    "real click on Cancel": lambda s, p: s.click(*p.control(PROMPT_CANCEL).center),
    "close box (system command)": lambda s, p: s.driver.send_message(
        p, message=WM_SYSCOMMAND, wparam=SC_CLOSE),
    "real click on the close box": lambda s, p: s.click(*p.close_box),
    "Alt+F4": lambda s, p: s.key("alt+F4"),
}


@pytest.mark.parametrize("way", sorted(GIVE_UP_WAYS))
def test_giving_up_ends_the_run_with_minus_one_and_no_message(scenario, way):
    run, prompt = start_prompted_run(scenario, "de_DE", DVD_REGION)
    scenario.driver.wait_foreground(prompt)  # where real key presses and clicks go
    GIVE_UP_WAYS[way](scenario, prompt)
    outcome = run.finish()
    assert (outcome.exit_code, outcome.texts) == (EXIT_FAILED, [])
