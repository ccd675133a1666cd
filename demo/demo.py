#!/usr/bin/python3
"""The demo update, end to end: an old installation of the CD edition (build 1.0.0.900) is
updated to build 1.0.0.1022 by the shipped updater running under Wine, as a player would run it.

Steps: make the demo builds (old, new, and CD 4 with compressed.zip), build the patch with
tilv2patch, package the shipped updater, install the old build into a fresh Wine prefix, run
the updater, insert CD 4 when it asks, answer its message, and compare the patched
installation with the new build byte for byte.
"""

from __future__ import annotations

import hashlib
import io
import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tests" / "e2e"), str(REPO / "tests" / "fixtures")]

import harness  # noqa: E402
from game_builds import edited, game_data  # noqa: E402
from patch_fixtures import write_tree  # noqa: E402

WORK = REPO / "build" / "demo"
TOOL = REPO / "build" / "native-release" / "tools" / "tilv2patch" / "tilv2patch"
INSTALL = r"C:\Games\The Tilv 2"
OBJECTS = "TLData/Res/Objects/objects.package"
MiB = 1 << 20


def say(text: str) -> None:
    print(f"demo: {text}", flush=True)


# ---- the demo builds ---------------------------------------------------------------------

def make_builds(workbench: harness.Bench) -> tuple[Path, Path, bytes, bytes]:
    """The old build as shipped on the discs, the new build, the damaged objects.package of the
    old installation, and compressed.zip of CD 4."""
    objects_old = game_data(1022, 64 * MiB)
    objects_new = edited(objects_old, 1023, 120)
    engine_old = game_data(1024, 3 * MiB)
    engine_new = edited(engine_old, 1025, 30)
    old = {
        "TLBin/tilv2.exe": workbench.game("v900").read_bytes(),
        "TLBin/engine.dll": engine_old,
        OBJECTS: objects_old,
        "TLData/Config/game.ini": b"[video]\nwidth=800\nheight=600\n[audio]\nvolume=80\n",
        "TLData/Res/Music/intro_theme.ogg": game_data(1026, 2 * MiB),
        "readme.txt": b"The Tilv 2\r\nThank you for playing.\r\n",
    }
    new = dict(old)
    new.update({
        "TLBin/tilv2.exe": workbench.game("v1022").read_bytes(),
        "TLBin/engine.dll": engine_new,
        OBJECTS: objects_new,
        "TLData/Config/game.ini": b"[video]\nwidth=1024\nheight=768\nvsync=1\n[audio]\nvolume=80\n",
        "TLData/Res/Levels/expansion_01.lvl": game_data(1027, 5 * MiB),
    })
    del new["TLData/Res/Music/intro_theme.ogg"]
    write_tree(WORK / "old", old)
    write_tree(WORK / "new", new)
    # The old installation's objects.package is damaged (cut short): builds up to 932 need the
    # copy from the disc before they can be patched.
    damaged = objects_old[: len(objects_old) // 3]
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zipped:
        zipped.writestr("TLData\\Res\\Objects\\objects.package", objects_old)
    return WORK / "old", WORK / "new", damaged, archive.getvalue()


def tool(*args: str) -> None:
    subprocess.run([str(TOOL), *args], check=True)


# ---- comparing trees ---------------------------------------------------------------------

def tree_digest(root: Path) -> dict[str, str]:
    digest = {}
    for path in sorted(root.rglob("*")):
        if path.is_file():
            digest[path.relative_to(root).as_posix()] = hashlib.sha256(path.read_bytes()).hexdigest()
    return digest


def compare(installed: Path, expected: Path) -> list[str]:
    have, want = tree_digest(installed), tree_digest(expected)
    problems = [f"missing {p}" for p in sorted(want.keys() - have.keys())]
    problems += [f"unexpected {p}" for p in sorted(have.keys() - want.keys())]
    problems += [f"differs {p}" for p in sorted(want.keys() & have.keys()) if have[p] != want[p]]
    return problems


# ---- the run -----------------------------------------------------------------------------

def user_display() -> str | None:
    display = os.environ.get("DISPLAY")
    if not display:
        return None
    probe = subprocess.run(["xdpyinfo"], env=dict(os.environ), capture_output=True)
    return display if probe.returncode == 0 else None


def main() -> int:
    WORK.mkdir(parents=True, exist_ok=True)
    display = user_display()
    workbench = harness.Bench("demo", "demo", display=display)
    say(f"display {workbench.display} ({'yours' if display else 'Xvfb'})")
    try:
        workbench.prepare(fresh_template=False)
        say("making the demo builds (old 1.0.0.900, new 1.0.0.1022, CD 4)")
        old, new, damaged, archive = make_builds(workbench)
        patch = WORK / "demo.patch"
        shipped = WORK / "TheTilv2Update.exe"
        say("building the patch")
        patch.unlink(missing_ok=True)  # the tool keeps an existing output
        tool("build", str(old), str(new), "-o", str(patch))
        say("packaging the shipped updater")
        shipped.unlink(missing_ok=True)
        tool("package", str(REPO / "build" / "win32" / "updater.exe"), str(patch),
             "-o", str(shipped))
        say(f"shipped updater: {shipped} ({shipped.stat().st_size:,} bytes)")
        return run_update(workbench, old, new, damaged, archive, shipped)
    finally:
        workbench.close()


def wait_for_patching(scenario, run, timeout: float = 300) -> None:
    """Waits until the status line names a file of the patch (a relative path), so the
    screenshot shows the patch being applied rather than the disc restore."""
    status_line = scenario.bench.resource_ids["kStatusLineItem"]
    deadline = time.monotonic() + timeout
    while run.exit_code is None and time.monotonic() < deadline:
        for window in scenario.driver.windows(cls="#32770"):
            if window.has_control(status_line) and "\\" in window.control(status_line).text:
                return
        time.sleep(0.05)


def run_update(workbench, old: Path, new: Path, damaged: bytes, archive: bytes,
               shipped: Path) -> int:
    scenario = harness.Scenario(workbench, "demo")
    scenario.locale = os.environ.get("DEMO_LOCALE", "en_US")
    keep = True
    try:
        for path in sorted(old.rglob("*")):
            if path.is_file():
                relative = path.relative_to(old).as_posix()
                content = damaged if relative == OBJECTS else path.read_bytes()
                scenario.write_file(INSTALL + "\\" + relative.replace("/", "\\"), content)
        scenario.game_key(install_dir=INSTALL, region="52347")  # the CD edition
        drive = scenario.cdrom("E")  # empty until the updater asks for CD 4
        installed = scenario.unix_path(INSTALL)
        say(f"old installation in {installed}; starting the updater under Wine")
        run = scenario.run_updater(exe=shipped, location=r"C:\Download\TheTilv2Update.exe")
        prompt = run.wait_for_prompt(60)
        if prompt is None:
            say(f"the updater ended without asking for the disc (exit {run.wait()})")
            return 1
        shots = [scenario.screenshot("1-insert-disc")]
        say(f"the updater asks: {prompt.control(workbench.resource_ids['kInsertDiscTextItem']).text!r}")
        say("inserting CD 4 and pressing OK")
        drive.insert("Tilv2_4", {"compressed.zip": archive})
        scenario.driver.press(prompt, id=workbench.resource_ids["kInsertDiscOkItem"])
        wait_for_patching(scenario, run)
        shots.append(scenario.screenshot("2-applying"))
        box = run.message_box(600)
        shots.append(scenario.screenshot("3-result"))
        say(f"the updater says: {box.message_text!r}")
        run.answer(box)
        exit_code = run.wait(120)
        say(f"exit code {exit_code}")
        problems = compare(installed, new)
        if problems:
            say("the patched installation DIFFERS from the new build:")
            for problem in problems:
                say(f"  {problem}")
        else:
            say("the patched installation equals the new build 1.0.0.1022 byte for byte")
        say("screenshots: " + ", ".join(str(shot) for shot in shots))
        ok = exit_code == 0 and not problems
        keep = not ok
        return 0 if ok else 1
    finally:
        scenario.close(keep=keep)


if __name__ == "__main__":
    sys.exit(main())
