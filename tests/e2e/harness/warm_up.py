"""The warm-up of a run, before its test processes start."""

from __future__ import annotations

from .scenario import Scenario
from .shared import Bench


def warm_up(run_id: str, fresh_template: bool) -> None:
    """What the first scenario of a cold machine would pay for, done once before the test
    processes start: the locales and the template prefix, and one Wine start with a desktop on
    an X display, which writes fontconfig's cache for Wine's 32-bit libraries, brings Wine's
    libraries into the page cache and has Xvfb compile its keymap. Without it every worker
    pays for these at the same moment in its first scenario."""
    shared = Bench(run_id, "warm-up")
    try:
        shared.prepare(fresh_template)
        scenario = Scenario(shared, "warm-up")
        try:
            scenario.driver.windows(image="*")
        finally:
            scenario.close(keep=False)
    finally:
        shared.close()
