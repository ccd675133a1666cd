"""What `tilv2patch` is given is never harmed, and inputs that make no sense are refused or
warned about: the real tool run as a release pipeline runs it, each refusal checked for its
message, its exit code, every input byte-identical afterwards and nothing partial left.

The tool is TILV2PATCH (the native build).
"""

from __future__ import annotations

import hashlib
import json
import os
import pty
import random
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))
USAGE, FAILED = 2, 1


def run(*args: str | Path, cwd: Path | None = None, env: dict | None = None,
        stdout=subprocess.PIPE) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, cwd=cwd, env=env, timeout=300)


def write_tree(root: Path, files: dict[str, bytes]) -> Path:
    for relative, content in files.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_bytes(content)
    return root


def snapshot(root: Path) -> dict[str, str]:
    """Every entry below root: links as their target, files by their SHA-256."""
    entries = {}
    for path in sorted(root.rglob("*")):
        key = path.relative_to(root).as_posix()
        if path.is_symlink():
            entries[key] = "link " + os.readlink(path)
        elif path.is_dir():
            entries[key] = "dir"
        else:
            entries[key] = hashlib.sha256(path.read_bytes()).hexdigest()
    return entries


@pytest.fixture
def work(tmp_path: Path) -> Path:
    rng = random.Random(25)
    engine = rng.randbytes(60_000)
    old = {"TLBin/engine.dll": engine, "readme.txt": b"build 1\n", "game.log": b"old log\n"}
    new = {"TLBin/engine.dll": engine[:30_000] + rng.randbytes(200) + engine[30_000:],
           "readme.txt": b"build 2\n", "game.log": b"new log\n",
           "TLData/Saves/slot1.sav": b"a player's save\n"}
    write_tree(tmp_path / "old", old)
    write_tree(tmp_path / "new", new)
    shutil.copytree(tmp_path / "new", tmp_path / "new-copy")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "existing.tlp").write_bytes(b"an earlier patch\n")
    (tmp_path / "tmp").mkdir()
    (tmp_path / "new-link").symlink_to(tmp_path / "new")
    os.link(tmp_path / "new" / "TLBin" / "engine.dll", tmp_path / "out" / "hard.tlp")
    return tmp_path


def refused(work: Path, args: list, code: int, message: str, cwd: Path | None = None) -> str:
    """Runs a command that must be refused: its exit code, one line naming the reason, and
    everything under work as it was, with no partial file left anywhere."""
    before = snapshot(work)
    result = run(*args, cwd=cwd)
    err = result.stderr.decode()
    assert result.returncode == code, err
    assert message in err, err
    assert len(err.splitlines()) == 1, err
    assert result.stdout == b""
    assert snapshot(work) == before  # no byte changed, nothing partial or new left behind
    return err.strip()


BUILD_REFUSALS = [
    # (arguments after "build" with {w} for the work directory, exit code, message)
    ("old new -o new/TLBin/engine.dll", USAGE,
     "the output new/TLBin/engine.dll lies inside the new tree new: it would replace a file"),
    ("old new -o new/update.patch", USAGE, "the output new/update.patch lies inside the new tree"),
    ("old new -o old/update.patch", USAGE, "the output old/update.patch lies inside the old tree"),
    ("old new -o out/../new/TLBin/x.tlp", USAGE, "lies inside the new tree new"),
    ("old new -o new-link/x.tlp", USAGE, "the output new-link/x.tlp lies inside the new tree new"),
    ("old new-link -o new/x.tlp", USAGE, "lies inside the new tree new-link"),
    ("old new -o new", USAGE, "the output new is the new tree new; name a file outside"),
    ("old new -o out", USAGE, "the output out is a directory; name the file to write"),
    ("old new -o out/existing.tlp", USAGE,
     "the output out/existing.tlp exists already; give --force to replace it"),
    ("old new -o out/hard.tlp --force", USAGE,
     "the output out/hard.tlp is another name (a hard link) of TLBin/engine.dll in the new tree"),
    ("old old -o out/p.tlp", USAGE,
     "the new tree old is the same directory as the old tree old; give each build once"),
    ("--old old --old ./old/ new -o out/p.tlp", USAGE,
     "the old tree ./old/ is the same directory as the old tree old"),
    ("new/TLBin new -o out/p.tlp", USAGE,
     "the old tree new/TLBin lies inside the new tree new; its files would be read as part of"),
    ("old new -o out/p.tlp --old-name 1.0 --new-name 1.0", USAGE,
     "the old build old and the new build new are both named '1.0'; name them apart"),
    ("--old old=A --old new-copy=A new -o out/p.tlp", USAGE,
     "the old build old and the old build new-copy are both named 'A'"),
    ("new-copy new -o out/p.tlp", FAILED,
     "the old tree new-copy holds the same 4 files as the new tree new, byte for byte: the patch "
     "would change nothing for it (give --allow-empty to build it anyway)"),
]


@pytest.mark.parametrize("args,code,message", BUILD_REFUSALS, ids=[c[0] for c in BUILD_REFUSALS])
def test_build_refuses_what_would_harm_an_input_or_makes_no_sense(work, args, code, message):
    refused(work, ["build", *args.split()], code, message, cwd=work)


def test_partial_files_beside_the_output_are_checked_too(work):
    # A writer that opened OUTPUT.partial through the link would cut the new tree's file.
    (work / "out" / "p.tlp.partial").symlink_to(work / "new" / "TLBin" / "engine.dll")
    message = refused(work, ["build", "old", "new", "-o", "out/p.tlp"], USAGE,
                      "the partial output out/p.tlp.partial lies inside the new tree", cwd=work)
    (work / "out" / "p.tlp.partial").unlink()
    os.link(work / "new" / "readme.txt", work / "out" / "p.tlp.blocks.partial")
    message = refused(work, ["build", "old", "new", "-o", "out/p.tlp"], USAGE,
                      "out/p.tlp.blocks.partial is another name (a hard link) of readme.txt",
                      cwd=work)
    print(message)


def test_force_replaces_and_allow_empty_builds(work):
    result = run("build", "old", "new", "-o", "out/existing.tlp", "--force", cwd=work)
    assert result.returncode == 0, result.stderr
    assert (work / "out" / "existing.tlp").read_bytes()[:4] != b"an e"
    result = run("build", "new-copy", "new", "-o", "out/empty.tlp", "--allow-empty", cwd=work)
    assert result.returncode == 0, result.stderr
    assert b"0 changed" in result.stdout


TREE_SPELLINGS = [
    # (the folder run in, below work; OLD_DIR; NEW_DIR; the name the new build gets)
    (".", "old/", "new/", "new"),
    (".", "./old//", "new-link/", "new-link"),
    ("new", "../old", ".", "new"),
    ("new/TLBin", "../../old/.", "..", "new"),
]


@pytest.mark.parametrize("cwd,old,new,name", TREE_SPELLINGS,
                         ids=[" ".join(c[:3]) for c in TREE_SPELLINGS])
def test_builds_are_named_after_their_folders_however_spelled(work, cwd, old, new, name):
    patch = work / "out" / "p.tlp"
    result = run("build", old, new, "-o", patch, cwd=work / cwd)
    assert result.returncode == 0, result.stderr
    shown = json.loads(run("show", patch, "--json").stdout)
    assert (shown["oldBuilds"], shown["newBuild"]) == (["old"], name)


def test_apply_and_check_refuse_a_patch_that_would_change_itself(work):
    assert run("build", "old", "new", "-o", "out/p.tlp", cwd=work).returncode == 0
    install = work / "install"
    shutil.copytree(work / "old", install)
    # The patch kept where the new build has a file: apply would overwrite the patch it reads.
    shutil.copy(work / "out" / "p.tlp", install / "readme.txt")
    for command in ("apply", "check"):
        message = refused(work, [command, "install/readme.txt", "install"], USAGE,
                          f"tilv2patch {command}: the patch install/readme.txt is readme.txt in "
                          "install, a file the patch writes; move the patch out of install first",
                          cwd=work)
    print(message)
    # Anywhere else inside the folder it is only a file the patch does not know.
    (install / "readme.txt").write_bytes(b"build 1\n")
    shutil.copy(work / "out" / "p.tlp", install / "update.tlp")
    result = run("apply", "install/update.tlp", "install", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr


def test_exclude_leaves_files_out_of_every_tree_and_counts_them(work):
    patch = work / "out" / "p.tlp"
    result = run("build", "old", "new", "-o", patch, "--exclude", "*.log", "--exclude",
                 "TLData/Saves", "--exclude", "*.lgo", cwd=work)
    assert result.returncode == 0, result.stderr
    out, err = result.stdout.decode(), result.stderr.decode()
    assert "excluded: 1 file, 0 directories from old; 1 file, 1 directory from new\n" in out
    assert "warning: --exclude *.lgo matches nothing in any tree\n" in err
    result = run("build", "old", "new", "-o", work / "out" / "q.tlp", "--json", "--exclude",
                 "*.log", "--exclude", "TLData/Saves", "--exclude", "*.lgo", cwd=work)
    built = json.loads(result.stdout)
    assert built["exclude"] == ["*.log", "TLData/Saves", "*.lgo"]
    assert [b["excluded"] for b in built["oldBuilds"]] == [{"files": 1, "directories": 0}]
    assert built["newBuild"]["excluded"] == {"files": 1, "directories": 1}
    shown = json.loads(run("show", patch, "--json").stdout)
    paths = {entry["path"] for entry in shown["entries"]}
    assert "game.log" not in paths and not any(p.startswith("TLData/Saves") for p in paths)
    # An installation keeps its own log; the rest becomes the new build.
    install = work / "install"
    shutil.copytree(work / "old", install)
    (install / "game.log").write_bytes(b"the player's log\n")
    assert run("apply", patch, install).returncode == 0
    assert (install / "game.log").read_bytes() == b"the player's log\n"
    assert (install / "readme.txt").read_bytes() == b"build 2\n"
    assert not (install / "TLData" / "Saves").exists()


EXCLUDED_FOLDERS = [
    # (pattern, whether the patch still makes the folder Logs)
    ("Logs", False), ("Logs/**", False),
    ("Logs/*", True), ("*.txt", True),  # its files only: the folder stays
]


@pytest.mark.parametrize("pattern,kept", EXCLUDED_FOLDERS, ids=[c[0] for c in EXCLUDED_FOLDERS])
def test_a_folder_is_left_out_only_when_the_pattern_matches_it(work, pattern, kept):
    write_tree(work / "new", {"Logs/run.txt": b"log\n", "Logs/Old/run1.txt": b"log\n"})
    patch = work / "out" / "p.tlp"
    assert run("build", "old", "new", "-o", patch, "--exclude", pattern, cwd=work).returncode == 0
    shown = json.loads(run("show", patch, "--json").stdout)
    made = {entry["path"] for entry in shown["entries"] if entry["op"] == "mkdir"}
    assert ("Logs" in made) == kept, made
    assert not any(entry["path"].endswith("run.txt") or entry["path"].endswith("run1.txt")
                   for entry in shown["entries"])


OUTPUT_SWITCHES = [
    # (switch, progress and stages on stderr, summary on stdout)
    ([], True, True), (["--no-progress"], False, True), (["-q"], False, False),
]


@pytest.mark.parametrize("switch,progress,summary", OUTPUT_SWITCHES,
                         ids=[" ".join(c[0]) or "default" for c in OUTPUT_SWITCHES])
def test_build_stages_follow_the_progress_switch(work, switch, progress, summary):
    result = run("build", "old", "new", "-o", "out/p.tlp", *switch, cwd=work)
    assert result.returncode == 0, result.stderr
    err = result.stderr.decode()
    assert ("verifying: rebuilding every new file from old\n" in err) == progress, err
    assert (b"verified: the patch rebuilds" in result.stdout) == summary
    if not progress:
        assert err == ""


def test_files_named_like_outputs_in_a_tree_are_named_in_a_warning(work):
    (work / "new" / "update.tlp").write_bytes(b"left over\n")
    (work / "new" / "TLData" / "p.patch.partial").write_bytes(b"left over\n")
    result = run("build", "old", "new", "-o", "out/p.tlp", cwd=work)
    assert result.returncode == 0, result.stderr
    assert ("warning: the new tree new holds 2 files named like what tilv2patch writes (*.tlp, "
            "*.patch, *.partial), which the patch would carry as game content: "
            "TLData/p.patch.partial, update.tlp (--exclude leaves files out)\n"
            ) in result.stderr.decode()
    result = run("build", "old", "new", "-o", "out/q.tlp", "--exclude", "*.tlp", "--exclude",
                 "*.partial", cwd=work)
    assert result.returncode == 0 and b"warning" not in result.stderr


def test_o_dash_writes_the_verified_patch_to_standard_output(work):
    env = dict(os.environ, TMPDIR=str(work / "tmp"))
    result = run("build", "old", "new", "-o", "-", "--threads", "2", cwd=work, env=env)
    assert result.returncode == 0, result.stderr
    err = result.stderr.decode()
    assert "verified: the patch rebuilds every new file" in err
    assert "wrote the patch to standard output\n" in err
    assert run("build", "old", "new", "-o", "out/p.tlp", cwd=work).returncode == 0
    assert result.stdout == (work / "out" / "p.tlp").read_bytes()
    assert not list((work / "tmp").iterdir())

    # A temporary directory inside a tree is refused before anything is made there.
    inside = dict(os.environ, TMPDIR=str(work / "new" / "TLData"))
    refused_env = run("build", "old", "new", "-o", "-", cwd=work, env=inside)
    assert refused_env.returncode == USAGE and refused_env.stdout == b""
    assert b"the temporary directory " + str(work / "new" / "TLData").encode() + \
        b"/tilv2patch lies inside the new tree new" in refused_env.stderr
    assert sorted(p.name for p in (work / "new" / "TLData").iterdir()) == ["Saves"]

    # A reader that goes away: a failure with a message, and the temporary files removed.
    process = subprocess.Popen([str(TOOL), "build", "old", "new", "-o", "-"], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdout.close()
    err = process.stderr.read().decode()
    assert process.wait(timeout=300) == FAILED, err
    assert "cannot write the patch to standard output" in err
    assert not list((work / "tmp").iterdir())

    # The packaged updater as well: its checks come first, so an unfit updater is refused.
    (work / "updater.exe").write_bytes(b"MZ not really\n")
    result = run("package", "updater.exe", "out/p.tlp", "-o", "-", cwd=work, env=env)
    assert result.returncode == FAILED and result.stdout == b""
    assert b"is not a Windows executable" in result.stderr
    assert not list((work / "tmp").iterdir())


def test_o_dash_refuses_a_terminal(work):
    leader, follower = pty.openpty()
    try:
        for args in (["build", "old", "new", "-o", "-"],
                     ["package", "updater.exe", "out/existing.tlp", "-o", "-"]):
            result = run(*args, cwd=work, stdout=follower)
            assert result.returncode == USAGE
            assert b"which is a terminal here; redirect it to a file or a pipe" in result.stderr
    finally:
        os.close(leader)
        os.close(follower)


def test_package_refuses_an_output_that_is_an_input(work):
    updater, data = work / "updater.exe", work / "out" / "existing.tlp"
    updater.write_bytes(b"MZ stand-in\n")
    os.link(data, work / "out" / "data-hard.tlp")
    (work / "sub").mkdir()
    cases = [
        ("sub/../updater.exe", "the output sub/../updater.exe is the updater updater.exe; "
                               "writing it would destroy that input: name another file"),
        ("out/data-hard.tlp", "the output out/data-hard.tlp is the patch data out/existing.tlp"),
        ("out/existing.tlp", "the output out/existing.tlp is the patch data out/existing.tlp"),
        ("out/hard.tlp", "the output out/hard.tlp exists already; give --force to replace it"),
        ("sub", "the output sub is a directory; name the file to write"),
    ]
    for output, message in cases:
        refused(work, ["package", "updater.exe", "out/existing.tlp", "-o", output], USAGE,
                f"tilv2patch package: {message}", cwd=work)
    os.link(data, work / "shipped.exe.partial")
    refused(work, ["package", "updater.exe", "out/existing.tlp", "-o", "shipped.exe"], USAGE,
            "the partial output shipped.exe.partial is the patch data out/existing.tlp", cwd=work)


def as_unprivileged() -> list[str]:
    """The prefix that runs the tool as a user whom permission bits stop (root ignores them)."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") and subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"]).returncode == 0:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    pytest.skip("root here cannot run the tool as another user, and permission bits do not stop "
                "root")


UNREADABLE = [
    # (what is made unreadable below the new tree, the message after "tilv2patch build: ")
    ("TLBin/engine.dll", "cannot read new/TLBin/engine.dll: open: Permission denied (errno 13) "
                         "(kIoError)"),
    ("TLData/Saves", "cannot read new/TLData/Saves: open: Permission denied (errno 13)"),
    ("", "cannot read new: open: Permission denied (errno 13)"),
]


@pytest.mark.parametrize("unreadable,message", UNREADABLE, ids=[c[0] or "root" for c in UNREADABLE])
def test_an_unreadable_file_or_directory_is_named_with_the_reason(unreadable, message):
    prefix = as_unprivileged()
    # Made outside pytest's private temporary directory, which that user could not enter.
    with tempfile.TemporaryDirectory() as name:
        work = Path(name)
        work.chmod(0o777)
        write_tree(work / "old", {"TLBin/engine.dll": b"old engine\n"})
        write_tree(work / "new", {"TLBin/engine.dll": b"new engine\n",
                                  "TLData/Saves/slot1.sav": b"save\n"})
        (work / "new" / unreadable).chmod(0)
        try:
            result = subprocess.run([*prefix, str(TOOL), "build", "old", "new", "-o", "p.tlp"],
                                    cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=300)
        finally:
            (work / "new" / unreadable).chmod(0o755)
        assert result.returncode == FAILED, result.stderr
        assert result.stderr == f"tilv2patch build: {message}\n"
        assert not list(work.glob("p.tlp*"))


def test_an_unusable_temporary_directory_is_named(work):
    env = dict(os.environ, TMPDIR=str(work / "absent"))
    result = run("build", "old", "new", "-o", "-", cwd=work, env=env)
    assert result.returncode == FAILED and result.stdout == b""
    assert result.stderr.decode() == (
        f"tilv2patch build: -o -: no temporary directory: {work / 'absent'} (from TMPDIR): "
        "No such file or directory\n")
