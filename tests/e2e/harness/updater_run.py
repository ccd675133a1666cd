"""One run of the updater: what it shows, how the player answers, how it ends."""

from __future__ import annotations

import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

from .errors import HANG, BenchError, wait_until
from .product import IDOK, MESSAGE_BOX_TEXT_ID
from .windows import Window

if TYPE_CHECKING:
    from .scenario import Scenario


@dataclass
class BoxSeen:
    """A message box as the player saw it."""
    text: str
    caption: str
    buttons: list[tuple[int, str]]  # (id, label)
    owner_class: str
    owner_caption: str
    screenshot: Path | None = None


@dataclass
class PromptSeen:
    """The insert-disc prompt as the player saw it."""
    text: str
    caption: str
    buttons: list[tuple[int, str]]


@dataclass
class Outcome:
    exit_code: int
    boxes: list[BoxSeen] = field(default_factory=list)
    prompts: list[PromptSeen] = field(default_factory=list)

    @property
    def texts(self) -> list[str]:
        return [box.text for box in self.boxes]


class UpdaterRun:
    """One start of updater.exe; it runs in the background until it exits."""

    def __init__(self, scenario: "Scenario", windows_path: str, args: tuple[str, ...]):
        self._scenario = scenario
        self.windows_path = windows_path
        self.args = args
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(["wine", windows_path, *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=scenario.env)
        scenario._runs.append(self)

    @property
    def exit_code(self) -> int | None:
        return self.process.poll()

    def wait(self, timeout: float = HANG) -> int:
        """The exit code; fails, listing what is on screen, if the run does not end."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise BenchError(f"scenario {self._scenario.name}: the updater did not exit within "
                             f"{timeout:.0f} s; windows: "
                             f"{self._scenario.describe_windows()}") from None

    def message_box(self, timeout: float = HANG) -> Window:
        """Waits for a message box of the updater, shown (and so set up)."""
        return self._scenario.driver.wait(timeout, cls="#32770", has_control=MESSAGE_BOX_TEXT_ID,
                                          visible=True)

    def is_prompt(self, window: Window) -> bool:
        """Whether a window is the updater's insert-disc prompt."""
        ids = self._scenario.bench.resource_ids
        return (window.cls == "#32770" and window.has_control(ids["kInsertDiscTextItem"])
                and window.has_control(ids["kInsertDiscCancelItem"]))

    def wait_for_prompt(self, timeout: float = HANG) -> Window | None:
        """The insert-disc prompt once it is shown, or None if the run ends without one."""
        def shown():
            if self.process.poll() is not None:
                return "ended"
            return next((w for w in self._scenario.driver.windows()
                         if w.visible and self.is_prompt(w)), None)

        found = wait_until(shown, f"scenario {self._scenario.name}: a prompt or the end of the "
                                  "run", timeout, describe=self._scenario.describe_windows)
        return None if found == "ended" else found

    def finish(self, answer: str = "driver", timeout: float = HANG,
               screenshot: str | None = None, prompt: str = "cancel") -> Outcome:
        """Runs to the end, answering what the updater asks as a player would, and reports what
        was shown and the exit code.

        answer: how a message box is answered: "driver" (the driver presses OK), "key" (a real
        Return key press), "click" (a real mouse click on OK). prompt: how the insert-disc
        prompt is answered: "cancel" or "ok" (pressed by the driver). With screenshot, each box
        is photographed before it is answered, as <test>-<screenshot>-<n>.png.
        """
        driver = self._scenario.driver
        ids = self._scenario.bench.resource_ids
        outcome = Outcome(exit_code=-1)
        started = time.monotonic()
        while self.process.poll() is None:
            if time.monotonic() - started > timeout:
                raise BenchError(f"scenario {self._scenario.name}: the updater did not exit "
                                 f"within {timeout:.0f} s; boxes so far {outcome.texts}; "
                                 f"windows: {self._scenario.describe_windows()}")
            windows = driver.windows()
            asking = next((w for w in windows
                           if w.visible and (w.is_message_box or self.is_prompt(w))), None)
            if asking is None:
                time.sleep(0.05)
                continue
            if screenshot:
                time.sleep(0.2)  # let it finish painting
                number = len(outcome.boxes) + len(outcome.prompts) + 1
                shot = self._scenario.screenshot(f"{screenshot}-{number}", region=asking.rect)
            else:
                shot = None
            buttons = [(b.id, b.text) for b in asking.buttons]
            if asking.is_message_box:
                owner = next((w for w in windows if w.hwnd == asking.owner), None)
                outcome.boxes.append(BoxSeen(
                    text=asking.message_text, caption=asking.caption, buttons=buttons,
                    owner_class=owner.cls if owner else "",
                    owner_caption=owner.caption if owner else "", screenshot=shot))
                self.answer(asking, answer)
            else:
                outcome.prompts.append(PromptSeen(
                    text=asking.control(ids["kInsertDiscTextItem"]).text,
                    caption=asking.caption, buttons=buttons))
                item = ids["kInsertDiscCancelItem"] if prompt == "cancel" else ids["kInsertDiscOkItem"]
                driver.press(asking, id=item)
            driver.wait_gone(window=asking)
        outcome.exit_code = self.process.returncode
        return outcome

    def answer(self, box: Window, how: str = "driver") -> None:
        scenario = self._scenario
        if how in ("key", "click"):
            scenario.driver.wait_foreground(box)  # real input goes to the active window
        if how == "driver":
            scenario.driver.press(box, id=IDOK)
        elif how == "key":
            scenario.key("Return")
        elif how == "click":
            scenario.click(*box.control(IDOK).center)
        else:
            raise BenchError(f"unknown way to answer a box: {how}")

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
