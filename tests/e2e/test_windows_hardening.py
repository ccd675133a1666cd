"""The shipped updater on a player's Windows: DLLs that lie beside it in the download folder,
its application manifest, and game files that another program holds open while it patches.

DLL planting: the player runs the updater from the browser's download folder, where anything
may lie. A DLL there that is named like one the updater imports, or like one the system loads
by name while the updater runs, must never be loaded. The bench stands for Windows' search order
with a DllOverrides entry native,builtin for those names (Wine otherwise takes its own builtin
DLL whatever lies beside the program). The planted DLL (tests/e2e/programs/planted) writes
<name>.loaded when it is loaded and <name>.called when code outside the system directory calls
it, and otherwise passes the VERSION functions on, so a run that loads it goes on as usual.
"""

from __future__ import annotations

import shutil
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import patch_fixtures as fixtures
from harness import BENCH_BIN, DEFAULT_INSTALL, EXIT_FAILED, EXIT_OK, WIN32_BUILD
from game_builds import edited, game_data
from patch_fixtures import differences, leftovers, snapshot
from pe_image import PeImage

DOWNLOADS = r"C:\Downloads"
SHIPPED_AT = DOWNLOADS + r"\TheTilv2Update.exe"
DVD_REGION = "52190"
KiB = 1 << 10
RT_MANIFEST = 24
LIBRARY_RESOURCE = (20530, 19274)

# Windows' KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, Windows
# 10 and 11, as a 32-bit process sees them): always mapped from the system directory, whatever
# lies beside the program. Every static import must be one of them.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# DLLs that are not known and that a run of the updater needs: VERSION.dll for the version
# probe, and uxtheme.dll, which the system loads by name once windows are drawn.
LOADED_BY_NAME = ["version.dll", "uxtheme.dll"]
# Wine's own USER32 imports VERSION.dll (Windows' does not), so under Wine a planted
# version.dll is mapped into every GUI process before any code of the program runs; for it the
# bench can only show that nothing outside the system directory calls it.
WINE_SYSTEM_IMPORTS = {"version.dll"}


def images() -> dict[str, PeImage]:
    """The updater and the patch library it carries."""
    updater = PeImage((WIN32_BUILD / "updater.exe").read_bytes())
    library = updater.resource(*LIBRARY_RESOURCE)
    assert library is not None, "the updater carries no patch library"
    return {"updater.exe": updater, "tilv2patch.dll": PeImage(library[4:])}


def planted_names() -> list[str]:
    unknown = {name.lower() for image in images().values() for name in image.imported_dlls()
               if name.lower() not in KNOWN_DLLS}
    return sorted(unknown | set(LOADED_BY_NAME))


# ---- a small release: the game executable and a file patched, one added, one deleted --------

def builds(bench) -> tuple[dict, dict]:
    objects = game_data(61, 512 * KiB)
    old = {
        "TLBin/tilv2.exe": bench.game("v933").read_bytes(),
        "TLData/Res/Objects/objects.package": objects,
        "TLData/Res/Music/intro_theme.ogg": game_data(62, 64 * KiB),
        "readme.txt": b"The Tilv 2\r\n",
    }
    new = dict(old)
    del new["TLData/Res/Music/intro_theme.ogg"]
    new.update({
        "TLBin/tilv2.exe": bench.game("v1022").read_bytes(),
        "TLData/Res/Objects/objects.package": edited(objects, 63, 12),
        "TLData/Res/Levels/expansion_01.lvl": game_data(64, 96 * KiB),
    })
    return old, new


@pytest.fixture(scope="module")
def release(bench, tmp_path_factory):
    made = fixtures.make_release(tmp_path_factory.mktemp("release-hardening"),
                                 WIN32_BUILD / "updater.exe", *builds(bench))
    yield made
    shutil.rmtree(made.shipped.parent, ignore_errors=True)


def install(scenario, release) -> Path:
    root = scenario.unix_path(DEFAULT_INSTALL)
    shutil.copytree(release.old, root)
    scenario.game_key(install_dir=DEFAULT_INSTALL, region=DVD_REGION)
    return root


# ---- DLL planting ----------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["updater.exe", "tilv2patch.dll"])
def test_static_imports_are_known_dlls(name):
    imports = [dll.lower() for dll in images()[name].imported_dlls()]
    assert imports, f"{name} has no import directory"
    assert [dll for dll in imports if dll not in KNOWN_DLLS] == []


def test_dlls_planted_beside_the_updater_are_never_used(scenario, release):
    planted = (BENCH_BIN / "planted.dll").read_bytes()
    names = planted_names()
    for name in names:
        scenario.write_file(rf"{DOWNLOADS}\{name}", planted)
    scenario.registry(r"HKCU\Software\Wine\DllOverrides",
                      **{name.removesuffix(".dll"): "native,builtin" for name in names})
    root = install(scenario, release)

    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgSuccess")]
    assert outcome.exit_code == EXIT_OK
    assert differences(snapshot(root), snapshot(release.new)) == []

    downloads = scenario.unix_path(DOWNLOADS)
    called = {name: (downloads / f"{name}.called").read_bytes().decode("utf-16-le")
              for name in names if (downloads / f"{name}.called").exists()}
    assert called == {}
    loaded = [name for name in names if (downloads / f"{name}.loaded").exists()]
    assert [name for name in loaded if name not in WINE_SYSTEM_IMPORTS] == []


# ---- the application manifest ----------------------------------------------------------------

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def test_shipped_updater_carries_its_manifest(release):
    """The manifest the system reads at start (RT_MANIFEST 1) is in the shipped file and is
    well-formed XML with the chosen settings; every scenario shows the updater runs with it."""
    text = PeImage(release.shipped.read_bytes()).resource(RT_MANIFEST, 1)
    assert text is not None, "no RT_MANIFEST 1 resource"
    assembly = ElementTree.fromstring(text)
    assert assembly.tag == f"{ASM_V1}assembly"
    identity = assembly.find(f"{ASM_V1}assemblyIdentity")
    assert identity is not None and identity.get("processorArchitecture") == "x86"

    level = assembly.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
    assert level is not None
    assert (level.get("level"), level.get("uiAccess")) == ("highestAvailable", "false")

    supported = {os.get("Id") for os in
                 assembly.iterfind(f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/"
                                       f"{COMPATIBILITY}supportedOS")}
    assert supported == SUPPORTED_OS

    settings = f"{ASM_V3}application/{ASM_V3}windowsSettings/"
    assert assembly.findtext(settings + f"{WINDOWS_SETTINGS_2005}dpiAware") == "true"
    assert assembly.findtext(settings + f"{WINDOWS_SETTINGS_2016}dpiAwareness") == "system"


# ---- game files held open by another program -------------------------------------------------

HELD = [
    pytest.param("TLData/Res/Objects/objects.package", "none",
                 id="a file to patch held with no sharing, as by the game under another name"),
    pytest.param("TLBin/tilv2.exe", "read",
                 id="the file committed last held for reading, as by a virus scanner"),
    pytest.param("TLData/Res/Music/intro_theme.ogg", "read-write",
                 id="a file to delete held open for reading and writing"),
]


@pytest.mark.parametrize("path,share", HELD)
def test_file_held_open_by_another_program(scenario, release, path, share):
    root = install(scenario, release)
    before = snapshot(root)
    holder = scenario.hold_file(DEFAULT_INSTALL + "\\" + path.replace("/", "\\"), share)

    outcome = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert outcome.texts == [scenario.text("MsgUpdateError")]
    assert outcome.exit_code == EXIT_FAILED
    assert leftovers(root) == []
    assert differences(snapshot(root), before) == []

    # Once the other program has let go, the same updater brings the new build.
    holder.stop()
    again = scenario.run_updater(exe=release.shipped, location=SHIPPED_AT).finish()
    assert again.texts == [scenario.text("MsgSuccess")]
    assert again.exit_code == EXIT_OK
    assert differences(snapshot(root), snapshot(release.new)) == []
