"""The disc restore through the real updater: which drive is taken for the disc, the copy of
objects.package from the DVD, its extraction from compressed.zip on CD 4, what each way of
failing leaves on disk, and the progress bar during a large copy.

Every scenario installs build 900, which needs the restore. A restore that succeeds lets the
run go on to the patch step, whose outcome is not looked at here beyond that no restore
failure was reported.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import zip_fixtures
from harness import DEFAULT_INSTALL, EXIT_FAILED, LONG_HANG, MiB, BenchError


DVD, CD = "52190", "52347"  # region codes of the two editions
LABELS = {DVD: "Tilv2", CD: "Tilv2_4"}
DATA_FILE = r"TLData\Res\Objects\objects.package"
MEMBER = zip_fixtures.MEMBER
INSTALLED = b"installed objects\n"  # what Scenario.install puts in objects.package
TEMPORARY = {DVD: "objects.package.tmp", CD: "tilv2update.tmp"}
RED = 0xFF0000


def disc_files(region: str, data: bytes, member: str = MEMBER) -> dict[str, bytes]:
    """The files of a disc that carries data as objects.package, the way the edition does."""
    if region == DVD:
        return {DATA_FILE: data}
    return {"compressed.zip": zip_fixtures.archive([(member, data)])}


def install_old_build(scenario, region: str, path: str = DEFAULT_INSTALL) -> str:
    return scenario.install(game="v900", path=path, region=region)


@dataclass
class Restore:
    """What a run left behind in the installation's objects folder."""
    outcome: object
    folder: Path

    @property
    def installed(self) -> bytes | None:
        path = self.folder / "objects.package"
        return path.read_bytes() if path.exists() else None

    @property
    def leftovers(self) -> list[str]:
        return sorted(p.name for p in self.folder.iterdir() if p.name.endswith(".tmp"))


def run_restore(scenario, install: str = DEFAULT_INSTALL, **finish) -> Restore:
    outcome = scenario.run_updater().finish(timeout=LONG_HANG, **finish)
    return Restore(outcome, scenario.unix_path(install + r"\TLData\Res\Objects"))


def assert_restored(scenario, restore: Restore, expected: bytes) -> None:
    assert scenario.text("MsgCopyFailed") not in restore.outcome.texts
    assert restore.outcome.prompts == []
    assert restore.installed == expected
    assert restore.leftovers == []


def assert_copy_failed(scenario, restore: Restore) -> None:
    assert restore.outcome.texts == [scenario.text("MsgCopyFailed")]
    assert restore.outcome.exit_code == EXIT_FAILED
    assert restore.installed == INSTALLED
    assert restore.leftovers == []


# ---- the disc present from the start --------------------------------------------------------

@pytest.mark.parametrize("region", [DVD, CD], ids=["dvd", "cd"])
def test_disc_present_restores_without_a_prompt(scenario, region):
    data = zip_fixtures.content(3_000_000, seed=11)
    install_old_build(scenario, region)
    scenario.cdrom("E", label=LABELS[region], files=disc_files(region, data))
    assert_restored(scenario, run_restore(scenario), data)


def test_cd4_inserted_at_the_prompt_is_extracted(scenario, bench):
    """No disc at first: the prompt asks for CD 4; the disc goes in (its member stored in
    another letter case), OK is pressed, and the member is extracted."""
    data = zip_fixtures.content(2_000_000, seed=12)
    install_old_build(scenario, CD)
    drive = scenario.cdrom("E")
    run = scenario.run_updater()
    prompt = run.wait_for_prompt()
    assert prompt is not None, "the run ended without asking for the disc"
    ids = bench.resource_ids
    assert prompt.control(ids["kInsertDiscTextItem"]).text == scenario.text("MsgInsertCd4")

    drive.insert("Tilv2_4", disc_files(CD, data, member=r"tldata\RES\Objects\OBJECTS.PACKAGE"))
    scenario.driver.press(prompt, id=ids["kInsertDiscOkItem"])
    scenario.driver.wait_gone(window=prompt)
    restore = Restore(run.finish(timeout=LONG_HANG),
                      scenario.unix_path(DEFAULT_INSTALL + r"\TLData\Res\Objects"))
    assert_restored(scenario, restore, data)


# ---- which drive is the disc ----------------------------------------------------------------

@dataclass
class Drive:
    letter: str
    kind: str                   # "cdrom" or "fixed"
    label: str | None = None    # None: no disc (a CD-ROM drive) or no label file
    carries_data: bool = True   # the disc holds the edition's files, with content naming it


@dataclass
class DriveCase:
    name: str
    region: str
    drives: list[Drive] = field(default_factory=list)
    taken: str | None = None    # the letter whose disc is restored; None: the prompt is shown


DRIVE_CASES = [
    DriveCase("two-discs-lower-letter-wins", DVD,
              [Drive("E", "cdrom", "Tilv2"), Drive("F", "cdrom", "Tilv2")], "E"),
    DriveCase("fixed-drive-with-the-label-is-not-taken", DVD,
              [Drive("D", "fixed", "Tilv2"), Drive("F", "cdrom", "Tilv2")], "F"),
    DriveCase("wrong-case-label-is-not-taken", DVD,
              [Drive("E", "cdrom", "tilv2"), Drive("F", "cdrom", "Tilv2")], "F"),
    DriveCase("empty-drive-is-passed-over", CD,
              [Drive("E", "cdrom", None, carries_data=False), Drive("F", "cdrom", "Tilv2_4")],
              "F"),
    DriveCase("cd4-label-is-not-the-dvd", DVD,
              [Drive("E", "cdrom", "Tilv2_4"), Drive("F", "cdrom", "Tilv2")], "F"),
    DriveCase("dvd-label-is-not-cd4", CD,
              [Drive("E", "cdrom", "Tilv2"), Drive("F", "cdrom", "Tilv2_4")], "F"),
    DriveCase("only-a-fixed-drive-and-a-wrong-case-label", DVD,
              [Drive("D", "fixed", "Tilv2"), Drive("E", "cdrom", "TILV2")], None),
]


@pytest.mark.parametrize("case", DRIVE_CASES, ids=[c.name for c in DRIVE_CASES])
def test_drive_that_carries_the_label(scenario, case):
    install_old_build(scenario, case.region)
    content = {}
    for drive in case.drives:
        data = zip_fixtures.content(200_000, seed=ord(drive.letter)) + drive.letter.encode()
        content[drive.letter] = data
        files = disc_files(case.region, data) if drive.carries_data else {}
        if drive.kind == "cdrom":
            scenario.cdrom(drive.letter, label=drive.label, files=files)
        else:
            volume = scenario.volume(drive.letter, free_bytes=16 * MiB)
            if drive.label is not None:
                (volume.mount / ".windows-label").write_text(drive.label + "\n")
            for relative, data_bytes in files.items():
                path = volume.mount.joinpath(*relative.split("\\"))
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(data_bytes)
    # The bench must really show the drives as the case describes them.
    seen = scenario.driver.drives()
    for drive in case.drives:
        assert seen[drive.letter]["type"] == (5 if drive.kind == "cdrom" else 3), drive
        assert seen[drive.letter]["label"] == (drive.label or ""), drive

    restore = run_restore(scenario, prompt="cancel")
    if case.taken is None:
        assert len(restore.outcome.prompts) == 1
        assert restore.outcome.texts == []
        assert restore.outcome.exit_code == EXIT_FAILED
        assert restore.installed == INSTALLED
        assert restore.leftovers == []
    else:
        assert_restored(scenario, restore, content[case.taken])


# ---- what the destination was before ---------------------------------------------------------

@pytest.mark.parametrize("region", [DVD, CD], ids=["dvd", "cd"])
@pytest.mark.parametrize("destination", ["read-only", "missing"])
def test_destination_is_replaced_whatever_it_was(scenario, region, destination):
    data = zip_fixtures.content(500_000, seed=13)
    install_old_build(scenario, region)
    installed = scenario.unix_path(DEFAULT_INSTALL + "\\" + DATA_FILE)
    if destination == "missing":
        installed.unlink()
    else:
        os.chmod(installed, 0o444)  # how Wine keeps FILE_ATTRIBUTE_READONLY
    scenario.cdrom("E", label=LABELS[region], files=disc_files(region, data))
    assert_restored(scenario, run_restore(scenario), data)
    # Wine run as root would write a read-only file even with the attribute set; the mode
    # shows the attribute was cleared before the overwrite.
    assert os.stat(installed).st_mode & 0o200


# ---- failures: MsgCopyFailed, -1, the installed file as it was, no temporary -----------------

def _corrupt_stream(payload):
    return zip_fixtures.corrupt_stream(MEMBER, payload, 1_500_000)


def _crc_mismatch(payload):
    good = zip_fixtures.archive([(MEMBER, payload)])
    return zip_fixtures.with_crc(good, zip_fixtures.member_crc(good) ^ 1)


FAILING_ARCHIVES = {
    "corrupt-deflate-stream": _corrupt_stream,
    "crc-mismatch": _crc_mismatch,
    "stream-ends-short": lambda payload: zip_fixtures.short_stream(MEMBER, payload, 1_000_000),
    "forward-slash-member": lambda payload: zip_fixtures.archive(
        [("TLData/Res/Objects/objects.package", payload)]),
    "missing-member": lambda payload: zip_fixtures.archive(
        [(r"TLData\Res\Objects\other.package", payload)]),
}


@pytest.mark.parametrize("damage", sorted(FAILING_ARCHIVES))
def test_bad_archive_fails_and_keeps_the_installed_file(scenario, damage):
    install_old_build(scenario, CD)
    archive = FAILING_ARCHIVES[damage](zip_fixtures.content(2_500_000, seed=14))
    scenario.cdrom("E", label="Tilv2_4", files={"compressed.zip": archive})
    assert_copy_failed(scenario, run_restore(scenario))


def test_dvd_without_the_data_file_fails(scenario):
    install_old_build(scenario, DVD)
    scenario.cdrom("E", label="Tilv2", files={"readme.txt": b"no objects here"})
    assert_copy_failed(scenario, run_restore(scenario))


@pytest.mark.parametrize("region", [DVD, CD], ids=["dvd", "cd"])
def test_disk_that_fills_during_the_restore(scenario, region):
    """The install volume has the 200 MiB the run asks for; the data needs 230 MiB."""
    size = 230 * MiB
    install = r"G:\Games\The Tilv 2"
    scenario.volume("G", free_bytes=200 * MiB)
    install_old_build(scenario, region, path=install)
    drive = scenario.cdrom("E", label=LABELS[region])
    if region == DVD:
        source = drive.disc.joinpath(*DATA_FILE.split("\\"))
        source.parent.mkdir(parents=True)
        with open(source, "wb") as out:  # sparse: zeros but for a mark at each end
            out.write(b"head")
            out.truncate(size)
            out.seek(size - 4)
            out.write(b"tail")
    else:
        (drive.disc / "compressed.zip").write_bytes(
            zip_fixtures.archive([(MEMBER, bytes(size))]))
    assert_copy_failed(scenario, run_restore(scenario, install=install))


@pytest.mark.parametrize("region", [DVD, CD], ids=["dvd", "cd"])
def test_temporary_path_past_the_path_limit_fails(scenario, region):
    """An install directory whose data paths fit in 260 bytes, but not with the temporary's
    name: 257 characters for the DVD's destination (261 with ".tmp"), and for the CD a
    destination folder of 250 whose temporary would take 265."""
    length = 222 if region == DVD else 230
    install = r"C:\Games" + "\\" + "T" * (length - len(r"C:\Games") - 1)
    assert len(install) == length
    if region == DVD:
        assert len(install + "\\" + DATA_FILE) == 257
    install_old_build(scenario, region, path=install)
    scenario.cdrom("E", label=LABELS[region],
                   files=disc_files(region, zip_fixtures.content(100_000, seed=15)))
    assert_copy_failed(scenario, run_restore(scenario, install=install))


# ---- the bar during a large copy --------------------------------------------------------------

def _red_width(rows) -> int:
    return sum(count for colour, count in rows.runs() if colour == RED)


@pytest.mark.parametrize("disc", ["inserted at the prompt", "in the drive from the start"])
def test_bar_moves_and_never_goes_back_during_a_large_copy(scenario, bench, disc):
    """A 2 GB copy from the DVD. The driver reads the bar's pixels while the temporary is
    there, that is during the copy and its replacing step, and the red part only grows. With
    the disc in the drive from the start no message is pumped between the opening of the
    status dialog and the copy: the dialog must have painted itself once already."""
    size = 2_000_000_000  # long enough a copy for several readings on a fast, loaded machine
    install_old_build(scenario, DVD)
    drive = scenario.cdrom("E")
    temporary = scenario.unix_path(DEFAULT_INSTALL + "\\" + DATA_FILE + ".tmp")
    ids = bench.resource_ids

    def put_disc():
        drive.insert("Tilv2")
        source = drive.disc.joinpath(*DATA_FILE.split("\\"))
        source.parent.mkdir(parents=True)
        with open(source, "wb") as out:  # sparse: zeros but for a mark at the start
            out.write(b"head")
            out.truncate(size)

    if disc == "in the drive from the start":
        put_disc()
        run = scenario.run_updater()
    else:
        run = scenario.run_updater()
        prompt = run.wait_for_prompt()
        assert prompt is not None, "the run ended without asking for the disc"
        assert prompt.control(ids["kInsertDiscTextItem"]).text == scenario.text("MsgInsertDvd")
        put_disc()
        scenario.driver.press(prompt, id=ids["kInsertDiscOkItem"])

    deadline = time.monotonic() + LONG_HANG
    while not temporary.exists():
        assert run.exit_code is None, "the run ended before the copy began"
        assert time.monotonic() < deadline, "the copy did not begin"
        time.sleep(0.01)
    dialog = scenario.driver.wait(cls="#32770", has_control=ids["kStatusProgressItem"])
    widths = []
    full = 0  # the bar's inside: its width less the frame
    while temporary.exists() and time.monotonic() < deadline:
        try:
            rows = scenario.driver.pixels(dialog, control=ids["kStatusProgressItem"])
        except BenchError:
            break  # the dialog went away with the end of the run
        if temporary.exists():  # read while the copy was still on
            widths.append(_red_width(rows))
            full = rows.width - 2
    outcome = run.finish(timeout=LONG_HANG)
    assert scenario.text("MsgCopyFailed") not in outcome.texts
    installed = scenario.unix_path(DEFAULT_INSTALL + "\\" + DATA_FILE)
    assert installed.stat().st_size == size

    assert len(widths) >= 3, f"too few readings during the copy: {widths}"
    assert widths == sorted(widths), f"the bar went back: {widths}"
    assert any(0 < width < full - 1 for width in widths), \
        f"no reading caught the bar part-way: {widths} of {full}"
