"""Fixtures of the end-to-end bench: one X display and one template prefix per test process,
and a fresh `Scenario` (its own Wine prefix and server) per test."""

from __future__ import annotations

import os
import sys
import uuid
from pathlib import Path

import pytest

# The harness package and the helpers beside it; the data generators shared with the disc unit
# tests and the demo (tests/fixtures).
HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "fixtures")]

import harness  # noqa: E402

_RUN_ID = None
_PHASES = pytest.StashKey[dict]()


def pytest_addoption(parser):
    parser.addoption("--fresh-template", action="store_true",
                     default=os.environ.get("TILV2_E2E_FRESH_TEMPLATE") == "1",
                     help="make the template Wine prefix anew in this run, even when "
                          "wine-prefix.sh and Wine have not changed since it was made")


def pytest_configure(config):
    global _RUN_ID
    # Every worker of one run shares the controller's run id, so the template is made once.
    worker_input = getattr(config, "workerinput", None)
    if worker_input:
        _RUN_ID = worker_input["testrunuid"]
        return
    _RUN_ID = getattr(config.option, "testrunuid", None) or uuid.uuid4().hex
    if hasattr(config.option, "testrunuid"):
        config.option.testrunuid = _RUN_ID  # what pytest-xdist hands its workers
    if not (config.option.collectonly or config.option.help):
        # Once, before any worker starts: the template, the locales and a first Wine start
        # (see harness.warm_up), instead of every worker paying for them at the same moment.
        harness.warm_up(_RUN_ID, config.getoption("--fresh-template"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    item.stash.setdefault(_PHASES, {})[report.when] = report


@pytest.fixture(scope="session")
def bench(request):
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    shared = harness.Bench(_RUN_ID, worker)
    try:
        shared.prepare(request.config.getoption("--fresh-template"))
        yield shared
    finally:
        shared.close()


@pytest.fixture
def scenario(bench, request):
    """A fresh machine for one test. Kept under build/e2e/runs/<test>/ if the test fails."""
    current = harness.Scenario(bench, request.node.name)
    yield current
    phases = request.node.stash.get(_PHASES, {})
    failed = any(report.failed for report in phases.values())
    current.close(keep=failed)
