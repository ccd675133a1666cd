"""The bench checks itself: every situation it builds must be what a Win32 program inside the
Wine prefix actually meets, or the scenarios would prove nothing."""

import subprocess

import pytest

from harness import (GAME_KEY, GAME_MUTEX, HANG, LOCALES, MiB, READ_ONLY_DACL, Image, IDOK,
                   MESSAGE_BOX_TEXT_ID, wine_processes_of)


@pytest.mark.parametrize("locale", sorted(LOCALES))
def test_locale_gives_language_and_code_page(scenario, locale):
    scenario.locale = locale
    info = scenario.driver.sysinfo()
    assert int(info["langid"], 16) == LOCALES[locale].langid
    assert info["acp"] == LOCALES[locale].acp


def test_game_variants_carry_their_product_version(scenario, bench):
    variants = bench.game_variants()
    for name in variants:
        scenario.write_file(rf"C:\Variants\{name}\tilv2.exe", bench.game(name).read_bytes())
    for name, entry in variants.items():
        assert scenario.driver.version(rf"C:\Variants\{name}\tilv2.exe") == \
            entry["product_version"], name
    assert len(variants["long-version"]["product_version"]) == 600
    assert variants["no-version"]["product_version"] is None


def test_drives_types_labels_and_exact_free_space(scenario):
    scenario.volume("D", free_bytes=200 * MiB, label="Tilv2")
    small = scenario.volume("G", free_bytes=199 * MiB)
    scenario.install(path=r"G:\Games\The Tilv 2")
    scenario.cdrom("E", label="Tilv2", files={"TLData/Res/Objects/objects.package": b"disc"})
    empty = scenario.cdrom("F")
    drives = scenario.driver.drives()
    assert (drives["D"]["type"], drives["D"]["label"]) == (3, "Tilv2")
    assert drives["D"]["free_bytes"] == 209_715_200
    assert (drives["G"]["type"], drives["G"]["free_bytes"]) == (3, 208_666_624)
    assert small.free_bytes() == 208_666_624
    assert (drives["E"]["type"], drives["E"]["label"]) == (5, "Tilv2")
    assert (drives["F"]["type"], drives["F"]["label"]) == (5, "")

    empty.insert("Tilv2_4", {"compressed.zip": b"PK"})
    assert scenario.driver.drives()["F"]["label"] == "Tilv2_4"
    assert scenario.unix_path(r"F:\compressed.zip").read_bytes() == b"PK"
    empty.eject()
    assert scenario.driver.drives()["F"]["label"] == ""


def test_named_processes_and_mutex(scenario):
    for name in ("Tilv2.exe", "OldTilv2.exe", "tilv2.exe", "Kemplo.exe"):
        scenario.start_process(name)
    assert scenario.driver.mutex(GAME_MUTEX) == "absent"
    holder = scenario.hold_mutex()
    images = scenario.driver.processes()
    for name in ("Tilv2.exe", "OldTilv2.exe", "tilv2.exe", "Kemplo.exe", "mutexholder.exe"):
        assert name in images
    assert scenario.driver.mutex(GAME_MUTEX) == "held"
    holder.stop()
    assert scenario.driver.mutex(GAME_MUTEX) == "absent"


def test_read_only_game_key(scenario):
    scenario.install()
    scenario.read_only_game_key()
    result = scenario.driver.set_key_dacl(GAME_KEY, READ_ONLY_DACL)
    assert (result["open_query_set"], result["open_query"]) == (5, 0)  # access denied, readable


def test_unwritable_temp(scenario):
    path = scenario.unwritable_temp()
    info = scenario.driver.sysinfo()
    assert info["temp"] == path + "\\"
    assert info["temp_file_error"] != 0


def test_driver_reads_a_message_box_and_the_screen(scenario, bench):
    """A message box shown the updater's way, read and answered through the driver and through a
    real key press; the driver's screen pixels agree with a screenshot."""
    scenario.locale = "ja_JP"
    text = scenario.text("MsgNotInstalled")
    scenario.start()
    box_process = subprocess.Popen(["wine", str(bench.benchproc), "message-box", text],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=scenario.env)
    try:
        # Visible: set up (a box being set up still holds the buttons of the kinds it destroys).
        box = scenario.driver.wait(image="benchproc.exe", cls="#32770",
                                   has_control=MESSAGE_BOX_TEXT_ID, visible=True)
        assert box.message_text == text
        assert [b.id for b in box.buttons] == [IDOK]
        row = scenario.driver.pixels(box, y=5)
        shot = Image(scenario.screenshot("box"))
        left, top = row.rect[0], row.rect[1]
        assert row.runs(5) == shot.runs(top + 5, left, left + row.width)
        scenario.driver.wait_foreground(box)
        scenario.key("Return")
        scenario.driver.wait_gone(window=box)
        assert box_process.wait(HANG) == 0
        assert b'"result":1' in box_process.stdout.read()
    finally:
        box_process.kill()
        box_process.wait()
        box_process.stdout.close()


@pytest.mark.parametrize("graceful", [True, False], ids=["graceful", "killed"])
def test_stopping_the_server_ends_every_process(scenario, graceful):
    """Nothing of a scenario outlives it: not the updater, not the stand-ins, not Wine's own
    service processes (which a SIGKILL of the server alone would leave behind)."""
    scenario.install()
    scenario.start_process("Tilv2.exe")
    run = scenario.run_updater()
    run.message_box()
    assert len(wine_processes_of(scenario.prefix)) > 5
    scenario.stop_server(graceful)
    assert run.process.wait(HANG) is not None
    assert wine_processes_of(scenario.prefix) == []
