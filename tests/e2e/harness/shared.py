"""What the scenarios of one test process share: the X display, the template prefix, the
locales, the updater's catalogue and resource ids."""

from __future__ import annotations

import hashlib
import json
import subprocess
from pathlib import Path

import catalogue as catalogue_module

from .display import Xvfb
from .errors import LONG_HANG, BenchError
from .host import FileLock, clean_env, remove_tree
from .locales import make_locales
from .paths import BENCH_BIN, CATALOGUE_SOURCE, E2E_DIR, PREFIX_SCRIPT, WIN32_BUILD, built
from .product import resource_ids



class Bench:
    """What all scenarios of one test process share."""

    def __init__(self, run_id: str, worker: str, display: str | None = None):
        """display: an X display to use (the demo shows the run on the user's screen); by
        default a private Xvfb is started."""
        self.run_id = run_id
        self.worker = worker
        self.work = E2E_DIR
        self.runs = E2E_DIR / "runs"
        self.screenshots = E2E_DIR / "screenshots"
        self.template = E2E_DIR / "template"
        self.locales = E2E_DIR / "locales"
        for directory in (self.runs, self.screenshots):
            directory.mkdir(parents=True, exist_ok=True)
        self._catalogue = None
        self._resource_ids = None
        self.xvfb = None if display else Xvfb(E2E_DIR / "logs" / f"xvfb-{worker}.log")
        self.display = display or self.xvfb.display

    def close(self) -> None:
        if self.xvfb:
            self.xvfb.stop()

    # Programs built by the win32 preset.
    @property
    def windriver(self) -> Path:
        return built(BENCH_BIN / "windriver.exe")

    @property
    def benchproc(self) -> Path:
        return built(BENCH_BIN / "benchproc.exe")

    @property
    def updater(self) -> Path:
        return built(WIN32_BUILD / "updater.exe")

    def game(self, variant: str) -> Path:
        manifest = self.game_variants()
        if variant not in manifest:
            raise BenchError(f"no game variant {variant!r}; known: {sorted(manifest)}")
        return built(BENCH_BIN / "game" / manifest[variant]["path"])

    def game_variants(self) -> dict:
        path = built(BENCH_BIN / "game" / "variants.json")
        return json.loads(path.read_text())

    @property
    def resource_ids(self) -> dict[str, int]:
        if self._resource_ids is None:
            self._resource_ids = resource_ids()
        return self._resource_ids

    @property
    def catalogue(self) -> catalogue_module.Catalogue:
        if self._catalogue is None:
            self._catalogue = catalogue_module.load(CATALOGUE_SOURCE)
        return self._catalogue

    def prepare(self, fresh_template: bool) -> None:
        """Makes the glibc locales and the template prefix.

        The template is made by scripts/wine-prefix.sh and kept while that script and Wine are
        unchanged (fresh_template: made anew once in this run). Test runs of several
        engineers may share the build tree: the template is rebuilt only under an exclusive
        lock, which scenarios hold shared while they run on it.
        """
        with FileLock(self.work / ".locales.lock"):
            make_locales(self.locales)
        wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout
        script_hash = hashlib.sha256(PREFIX_SCRIPT.read_bytes() + wine.encode()).hexdigest()[:16]
        with FileLock(self.template_lock):
            stamp = self.template / ".tilv2-template"
            have = stamp.read_text().split() if stamp.exists() else []
            current = (self.template / ".tilv2-ready").exists() and have[:1] == [script_hash]
            if current and (not fresh_template or have[1:] == [self.run_id]):
                return
            remove_tree(self.template)
            result = subprocess.run([str(PREFIX_SCRIPT), str(self.template)],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    env=clean_env(), timeout=LONG_HANG)
            if result.returncode != 0:
                raise BenchError(f"wine-prefix.sh failed:\n{result.stdout}{result.stderr}")
            stamp.write_text(f"{script_hash} {self.run_id}")

    @property
    def template_lock(self) -> Path:
        return self.work / ".template.lock"
