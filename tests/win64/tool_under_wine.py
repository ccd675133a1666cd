"""The release tool built as a 64-bit Windows program (the win64-tools preset), run under 64-bit
Wine in its own prefix as a studio's Windows build machine runs it: `build` on a small pair of
trees, `apply` of the patch, `package` behind the updater and `apply` of the shipped file, and
`package --sign-cert --sign-key` with a stand-in osslsigncode.exe on the Windows PATH that
prints the arguments it gets (the password file by name, the time-stamp URL; an encrypted key
with no password file and no console refused before the signer runs), and a build stopped by
Ctrl-C (SIGINT to the Wine process, which Wine turns into the console's CTRL_C_EVENT).

usage: tool_under_wine.py TOOL_EXE UPDATER_EXE NATIVE_TOOL SIGNER_STAND_IN_EXE

The patch it writes must equal, byte for byte, the one the native tool writes from the same
trees: the tree scan, the paths and the compressors are the same on both.
"""

from __future__ import annotations

import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
WINE64_EXEC = HERE.parent.parent / "scripts" / "wine64-exec.sh"
TIMEOUT = 300  # a hang, not a speed limit


def fail(message: str) -> None:
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def windows_path(path: Path) -> str:
    """The path as a Windows program under Wine names it (drive Z: is the Unix root)."""
    return "Z:" + str(path).replace("/", "\\")


def snapshot(root: Path) -> dict[str, str]:
    return {p.relative_to(root).as_posix(): "dir" if p.is_dir() else
            hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(root.rglob("*"))}


def write_tree(root: Path, files: dict[str, bytes]) -> Path:
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


def trees() -> tuple[dict[str, bytes], dict[str, bytes]]:
    rng = random.Random(64)
    engine = rng.randbytes(200_000)
    old = {
        "TLBin/engine.dll": engine,
        "TLData/Config/game.ini": b"[video]\r\nwidth=800\r\n",
        "TLData/Music/theme.ogg": rng.randbytes(30_000),
        "Música/canção.txt": "Canção, versão 1\n".encode() * 50,
    }
    new = dict(old)
    del new["TLData/Music/theme.ogg"]
    changed = bytearray(engine)
    changed[1000:1032] = rng.randbytes(32)
    changed[150_000:150_000] = rng.randbytes(500)
    new.update({
        "TLBin/engine.dll": bytes(changed),
        "TLData/Config/game.ini": b"[video]\r\nwidth=1024\r\nvsync=1\r\n",
        "TLData/Config/empty.cfg": b"",
        "TLData/Levels/new_level.lvl": rng.randbytes(20_000),
        # Past the 260 characters of short paths, and larger than what is read into memory
        # (the builder maps it).
        "/".join(["TLData", *["Nested"] * 60, "far.txt"]): b"far below\r\n",
        "TLData/Movies/intro.bik": rng.randbytes(1_200_000),
        "Música/canção.txt": "Canção, versão 2\n".encode() * 51,
    })
    return old, new


class Wine64:
    """One persistent wineserver for the 64-bit prefix, its helper processes started with the
    standard streams detached, so that the tool's captured output does not wait for them."""

    def __init__(self, path: str = "") -> None:
        self.env = dict(os.environ, WINEDEBUG="-all", WINEPATH=path)
        # Makes the prefix when it is not there yet, then lets that server end.
        self.run_detached("cmd", "/c", "exit")
        self.start_persistent_server()
        self.run_detached("cmd", "/c", "exit")

    def start_persistent_server(self) -> None:
        """Starts the prefix's server to stay up between the tool's runs. A Wine process of
        the prefix that starts between the end of the last server and `wineserver -p` (a late
        helper, another run on the prefix) brings up a server of its own; `wineserver -p` then
        finds the prefix's lock held and exits 2, and that server is waited for in turn."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            subprocess.run(["wineserver", "-w"], env=self.prefix_env(), timeout=TIMEOUT)
            # Not captured: the server it leaves running would hold a pipe open.
            started = subprocess.run(["wineserver", "-p"], env=self.prefix_env(),
                                     stdin=subprocess.DEVNULL, timeout=TIMEOUT)
            if started.returncode == 0:
                return
            if started.returncode != 2 or time.monotonic() > deadline:
                fail(f"wineserver -p: exit {started.returncode}")

    def prefix_env(self) -> dict[str, str]:
        prefix = os.environ.get("TILV2_WIN64_PREFIX",
                                str(HERE.parent.parent / "build" / "wine" / "win64"))
        return dict(self.env, WINEPREFIX=prefix, WINEARCH="win64")

    def run_detached(self, *args: str) -> None:
        subprocess.run(["bash", str(WINE64_EXEC), *args], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)

    def run(self, *args: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
        return subprocess.run(["bash", str(WINE64_EXEC), *args], env=self.env, cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)

    def start(self, *args: str, stderr) -> subprocess.Popen:
        return subprocess.Popen(["bash", str(WINE64_EXEC), *args], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)

    def close(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.prefix_env(), timeout=TIMEOUT)


def stopped_build(wine: Wine64, exe: str, work: Path) -> None:
    """Ctrl-C while the Windows tool builds: one line, exit code 1, no partial file, the trees
    unchanged, and the next run works (it used to end with exit code 0)."""
    rng = random.Random(25)
    old = write_tree(work / "stop-old", {"TLData/engine.dat": rng.randbytes(200_000)})
    new = write_tree(work / "stop-new", {
        "TLData/engine.dat": (old / "TLData/engine.dat").read_bytes()[:-100] + rng.randbytes(100),
        # Compressible, new: the coder works on it for seconds.
        "TLData/intro.bik": rng.randbytes(6 << 20).translate(bytes(i % 16 + 65 for i in range(256))),
    })
    before = snapshot(old), snapshot(new)
    output = work / "stopped.tlp"
    log_path = work / "stopped.log"
    args = (exe, "build", windows_path(old), windows_path(new), "-o", windows_path(output),
            "--threads", "2")
    with open(log_path, "wb") as log:
        build = wine.start(*args, stderr=log)
    deadline = time.monotonic() + TIMEOUT
    try:
        while b"building" not in log_path.read_bytes():  # working: its progress line is out
            if build.poll() is not None or time.monotonic() > deadline:
                fail(f"the build ended or hung before it was stopped:\n{log_path.read_text()}")
            time.sleep(0.01)
        build.send_signal(signal.SIGINT)
        build.communicate(timeout=TIMEOUT)
    finally:
        if build.poll() is None:
            build.kill()
    said = log_path.read_text(encoding="utf-8", errors="replace").replace("\r\n", "\n")
    expected = (f"tilv2patch build: stopped on request (Ctrl-C): no patch was written; "
                f"{windows_path(output)} and the trees are as they were")
    if build.returncode != 1 or said.rstrip("\n").split("\n")[-1] != expected:
        fail(f"Ctrl-C during build: exit {build.returncode}, not 1\n{said}")
    left = sorted(p.name for p in work.iterdir() if p.name.startswith("stopped.tlp"))
    if left:
        fail(f"Ctrl-C during build left {left}")
    if (snapshot(old), snapshot(new)) != before:
        fail("Ctrl-C during build changed a tree")
    again = wine.run(*args)
    if again.returncode != 0 or not output.exists():
        fail(f"the build after the stop: exit {again.returncode}\n{again.stderr.decode()}")


def main() -> None:
    tool, updater, native_tool, stand_in = map(Path, sys.argv[1:5])
    for needed in (tool, updater, native_tool, stand_in):
        if not needed.exists():
            fail(f"{needed} is missing: build the win32 and native presets too")
    work = Path(tempfile.mkdtemp(prefix="tilv2patch-win64-"))
    signer_dir, planted = work / "signer", work / "current"
    signer_dir.mkdir()
    planted.mkdir()
    # A signer in the current directory must never be the one the tool runs.
    shutil.copy(stand_in, planted / "osslsigncode.exe")
    wine = Wine64(windows_path(signer_dir))
    try:
        old_files, new_files = trees()
        old = write_tree(work / "old", old_files)
        new = write_tree(work / "new", new_files)
        exe = str(tool)

        def tilv2patch(*args: str | Path, expect: int = 0) -> str:
            words = [windows_path(a) if isinstance(a, Path) else a for a in args]
            result = wine.run(exe, *words, cwd=planted)
            output = (result.stdout + result.stderr).decode("utf-8", "replace")
            if result.returncode != expect:
                fail(f"tilv2patch {' '.join(words)}: exit {result.returncode}, not {expect}\n"
                     f"{output}")
            return output

        patch = work / "update.tlp"
        built = tilv2patch("build", old, new, "-o", patch, "--threads", "2")
        if "verified" not in built:
            fail(f"build did not report its verification:\n{built}")
        # Built again over the existing output, as a release engineer rebuilds: kept unless
        # --force is given.
        kept = patch.read_bytes()
        refused = tilv2patch("build", old, new, "-o", patch, "--threads", "2", expect=2)
        if "exists already; give --force to replace it" not in refused or \
                patch.read_bytes() != kept:
            fail(f"build over an existing output without --force:\n{refused}")
        tilv2patch("build", old, new, "-o", patch, "--threads", "2", "--force")
        # An output inside the new tree, named with another case and '..' as Windows allows:
        # the same file by identity, refused before any work, the tree as it was.
        before = snapshot(new)
        inside = windows_path(new / "TLData") + "\\..\\TLBIN\\ENGINE.DLL"
        refused = tilv2patch("build", old, new, "-o", inside, "--threads", "2", expect=2)
        if "lies inside the new tree" not in refused or snapshot(new) != before:
            fail(f"build -o into the new tree:\n{refused}")
        # -o -: the same bytes on standard output, none of them turned into "\r\n".
        piped = wine.run(exe, "build", windows_path(old), windows_path(new), "-o", "-",
                         "--threads", "2", cwd=planted)
        if piped.returncode != 0 or piped.stdout != patch.read_bytes():
            fail(f"build -o -: exit {piped.returncode}, {len(piped.stdout)} bytes on standard "
                 f"output for a patch of {patch.stat().st_size}\n"
                 f"{piped.stderr.decode('utf-8', 'replace')}")
        native_patch = work / "native.tlp"
        subprocess.run([str(native_tool), "build", str(old), str(new), "-o", str(native_patch),
                        "--threads", "2"], check=True, capture_output=True, timeout=TIMEOUT)
        if patch.read_bytes() != native_patch.read_bytes():
            fail("the Windows build's patch differs from the native tool's")

        install = work / "install"
        shutil.copytree(old, install)
        tilv2patch("apply", patch, install)
        if snapshot(install) != snapshot(new):
            fail("apply did not turn the old tree into the new one")

        shipped = work / "TheTilv2Update.exe"
        tilv2patch("package", updater, patch, "-o", shipped)
        tilv2patch("package", updater, patch, "-o", shipped, "--force")  # over the existing output
        image, data, blob = updater.read_bytes(), patch.read_bytes(), shipped.read_bytes()
        trailer = struct.pack("<III4s", len(data), zlib.crc32(data), len(image), b"DKNJ")
        if blob != image + data + trailer:
            fail("the shipped file is not the updater, the patch data and the trailer")
        # No signer on the Windows PATH (only in the current directory): refused, no output.
        unsigned_only = work / "signed.exe"
        cert_dir = work / "signing keys"  # a space in the paths the signer is given
        refused = tilv2patch("package", updater, patch, "-o", unsigned_only, "--sign-cert",
                             cert_dir / "cert.pem", "--sign-key", cert_dir / "key.pem", expect=1)
        if "cannot start osslsigncode" not in refused or unsigned_only.exists():
            fail(f"package with no signer:\n{refused}")
        # The stand-in signer gets every argument whole and its failure is passed on.
        shutil.copy(stand_in, signer_dir / "osslsigncode.exe")
        refused = tilv2patch("package", updater, patch, "-o", unsigned_only, "--sign-cert",
                             cert_dir / "cert.pem", "--sign-key", cert_dir / "key.pem", expect=1)
        partial = windows_path(unsigned_only) + ".partial"
        expected = "\n".join(f"[{word}]" for word in (
            "sign", "-certs", windows_path(cert_dir / "cert.pem"), "-key",
            windows_path(cert_dir / "key.pem"), "-h", "sha256", "-in", partial,
            "-out", windows_path(unsigned_only) + ".signed.partial"))
        if "(exit 3)" not in refused or expected not in refused.replace("\r\n", "\n") or \
                "stand-in signer: not signing" not in refused:
            fail(f"package with the stand-in signer:\n{refused}\nexpected:\n{expected}")
        if unsigned_only.exists() or Path(str(unsigned_only) + ".partial").exists():
            fail("a failed signing left its output behind")
        # An encrypted key and no password file, with no console to ask on: refused before
        # the signer runs, nothing written.
        locked = work / "locked keys"
        locked.mkdir()
        (locked / "key.pem").write_text("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAA==\n"
                                        "-----END ENCRYPTED PRIVATE KEY-----\n")
        refused = tilv2patch("package", updater, patch, "-o", unsigned_only, "--sign-cert",
                             locked / "cert.pem", "--sign-key", locked / "key.pem", expect=1)
        if "needs its password, and it is not asked: standard input is not a console" not in \
                refused or "[sign]" in refused or unsigned_only.exists():
            fail(f"package with an encrypted key and no console:\n{refused}")
        # With a password file the signer gets its name (-readpass), and the time-stamp URL.
        (locked / "password.txt").write_text("secret\n")
        refused = tilv2patch("package", updater, patch, "-o", unsigned_only, "--sign-cert",
                             locked / "cert.pem", "--sign-key", locked / "key.pem",
                             "--sign-password-file", locked / "password.txt",
                             "--sign-timestamp", "http://127.0.0.1:9/tsa", expect=1)
        expected = "\n".join(f"[{word}]" for word in (
            "-h", "sha256", "-readpass", windows_path(locked / "password.txt"), "-ts",
            "http://127.0.0.1:9/tsa", "-in", partial))
        if expected not in refused.replace("\r\n", "\n") or "secret" in refused:
            fail(f"package with a password file and a time stamp:\n{refused}\nexpected:\n"
                 f"{expected}")
        second = work / "install-2"
        shutil.copytree(old, second)
        tilv2patch("apply", shipped, second)
        if snapshot(second) != snapshot(new):
            fail("applying the shipped file did not turn the old tree into the new one")
        # Once patched, the tree is no longer what the patch expects unless it is the new build.
        checked = tilv2patch("check", patch, second)
        if "the patch would apply" not in checked or \
                "installation: already the new build " not in checked:
            fail(f"check on the patched tree:\n{checked}")
        # What the system said, in the Windows tool's words (FormatMessage and the code).
        missing = tilv2patch("show", work / "missing.tlp", expect=1)
        if "(Windows error 2)" not in missing or "missing.tlp: " not in missing:
            fail(f"show of a missing patch:\n{missing}")
        stranger = write_tree(work / "photos", {"a.jpg": b"jpeg"})
        said = tilv2patch("check", patch, stranger, expect=1)
        if "this folder is not an installation of any build the patch knows: 0 of " not in said:
            fail(f"check of a folder that is no installation:\n{said}")
        version = tilv2patch("--version")
        if not version.startswith("tilv2patch ") or "\npatch format 9" not in \
                version.replace("\r\n", "\n"):
            fail(f"--version:\n{version}")
        stopped_build(wine, exe, work)
        print("ok: build, apply, package and apply of the shipped file, and a build stopped by "
              "Ctrl-C, under 64-bit Wine")
    finally:
        wine.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
