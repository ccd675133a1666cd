"""`tilv2patch build` on trees the size and shape of a real game's, as a release machine runs
it: 200,000 files in one tree, folders 1,000 deep (paths far past 260 characters) built and
applied, and trees the format cannot carry refused with a message that names the path and the
rule.

The tool is TILV2PATCH (the optimised native build: the sanitized one is several times slower
on 200,000 files).
"""

from __future__ import annotations

import hashlib
import os
import resource
import shutil
import subprocess
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))


def tool(*args: str | Path, timeout: int = 600) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def content(index: int, version: int = 0) -> bytes:
    return f"file {index} of build {version}\n".encode() * (1 + index % 7)


def snapshot(root: Path) -> dict[str, str]:
    """Every file and directory below root (without recursion: the trees are deep)."""
    found, pending = {}, [root]
    while pending:
        directory = pending.pop()
        with os.scandir(directory) as entries:
            for entry in entries:
                relative = os.path.relpath(entry.path, root)
                if entry.is_dir(follow_symlinks=False):
                    found[relative] = "dir"
                    pending.append(Path(entry.path))
                else:
                    found[relative] = hashlib.sha256(Path(entry.path).read_bytes()).hexdigest()
    return found


def test_a_tree_of_200000_files_builds(tmp_path):
    """Far more files than a process may hold mappings (65,530): every file used to stay
    mapped, and a tree of about 32,700 files was the most that built."""
    old, new = tmp_path / "old", tmp_path / "new"
    folders, per_folder = 400, 500
    changed = added = deleted = 0
    for folder in range(folders):
        (old / f"d{folder:03}").mkdir(parents=True)
        (new / f"d{folder:03}").mkdir(parents=True)
        for number in range(per_folder):
            index = folder * per_folder + number
            name = f"d{folder:03}/f{index:06}.txt"
            if index % 997 == 0:  # gone from the new build
                (old / name).write_bytes(content(index))
                deleted += 1
                continue
            if index % 499 == 0:  # new in the new build
                (new / name).write_bytes(content(index, 1))
                added += 1
                continue
            (old / name).write_bytes(content(index))
            if index % 101 == 0:
                (new / name).write_bytes(content(index, 1))
                changed += 1
            else:
                os.link(old / name, new / name)  # the same bytes, made quicker
    files = folders * per_folder - added
    assert sum(len(os.listdir(old / f"d{f:03}")) for f in range(folders)) == files

    result = tool("build", old, new, "-o", tmp_path / "update.tlp", "--threads", "4")
    assert result.returncode == 0, result.stderr[-2000:]
    assert f"files: {changed + added} changed" in result.stdout, result.stdout
    assert f" {deleted} deleted\n" in result.stdout, result.stdout
    assert "verified: the patch rebuilds every new file from each old build" in result.stdout
    shutil.rmtree(old)  # 400,000 names: not kept for the next runs
    shutil.rmtree(new)


def deep_chain(root: Path, depth: int) -> Path:
    """root/d/d/…/d, `depth` folders, made one at a time (pathlib recurses per level)."""
    root.mkdir(parents=True)
    folder = root
    for _ in range(depth):
        folder = folder / "d"
        folder.mkdir()
    return folder


def remove_tree(root: Path) -> None:
    """shutil.rmtree, and pytest's removal of old temporary folders, recurse once per level."""
    paths = sorted(snapshot(root).items(), key=lambda item: -item[0].count(os.sep))
    for relative, kind in paths:
        (os.rmdir if kind == "dir" else os.unlink)(root / relative)
    root.rmdir()


@pytest.fixture
def deep_work(tmp_path):
    yield tmp_path
    for child in list(tmp_path.iterdir()):
        if child.is_dir():
            remove_tree(child)


def test_folders_1000_deep_build_and_apply(deep_work):
    """1,000 nested folders: the deepest paths have about 2,000 bytes, past the 260 characters
    of Windows' short paths, within the 4,096 bytes a patch allows."""
    tmp_path = deep_work
    trees = {}
    for version in (0, 1):
        root = tmp_path / f"v{version}"
        deep_chain(root, 1000)
        for level in range(0, 1001, 50):
            folder = root.joinpath(*["d"] * level)
            (folder / f"level{level}.txt").write_bytes(content(level, version if level % 100
                                                                else 0))
        if version:
            (root.joinpath(*["d"] * 1000) / "added.txt").write_bytes(b"only in the new build\n")
        trees[version] = root
    longest = max(map(len, snapshot(trees[1])))
    assert longest > 2000

    patch = tmp_path / "update.tlp"
    built = tool("build", trees[0], trees[1], "-o", patch)
    assert built.returncode == 0, built.stderr[-2000:]
    installed = tmp_path / "installed"
    deep_chain(installed, 1000)
    for level in range(0, 1001, 50):
        folder = installed.joinpath(*["d"] * level)
        (folder / f"level{level}.txt").write_bytes(content(level))
    applied = tool("apply", patch, installed)
    assert applied.returncode == 0, applied.stdout + applied.stderr
    assert snapshot(installed) == snapshot(trees[1])


def test_trees_a_patch_cannot_carry_are_refused_naming_the_path_and_the_rule(tmp_path):
    def case_rename(old: Path, new: Path) -> None:
        for root, name in ((old, "a.txt"), (new, "A.txt")):
            (root / "Data").mkdir(parents=True)
            (root / "Data" / name).write_bytes(b"the same notes\n")

    def beyond_the_path_limit(old: Path, new: Path) -> None:
        # 17 folders of 248 bytes: 4,232 bytes, more than the format's 4,096 (and than one
        # system call takes); made a folder at a time.
        old.mkdir(parents=True)
        new.mkdir()
        fd = os.open(new, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(17):
            os.mkdir("n" * 248, dir_fd=fd)
            inner = os.open("n" * 248, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(fd)

    def name_too_long(old: Path, new: Path) -> None:
        old.mkdir(parents=True)
        (new / "Data").mkdir(parents=True)
        (new / "Data" / ("x" * 249)).write_bytes(b"x")

    cases = [
        (case_rename, "tilv2patch build: a name changes only in case: Data/a.txt (in old build "
                      "old) -> Data/A.txt (in the new build). A patch cannot carry such a "
                      "rename: Windows takes both for one name and keeps the old spelling. Keep "
                      "the old spelling in the new build, or give the file another name "
                      "(kUnsupported)\n"),
        (beyond_the_path_limit, "tilv2patch build: cannot read {new}: path not allowed in a patch: "
                                + "/".join(["n" * 248] * 17) + " (the path has 4232 bytes, more "
                                "than the 4096 a patch allows)\n"),
        (name_too_long, "tilv2patch build: path not allowed in a patch: Data/" + "x" * 249 +
                        " (a name has 249 bytes, more than the 248 a patch allows for one name) "
                        "(kBadPath)\n"),
    ]
    for make, message in cases:
        old, new = tmp_path / make.__name__ / "old", tmp_path / make.__name__ / "new"
        make(old, new)
        result = tool("build", old, new, "-o", tmp_path / make.__name__ / "update.tlp")
        assert result.returncode == 1, make.__name__
        assert result.stderr.endswith(message.format(new=new)), (make.__name__, result.stderr)
        assert not (tmp_path / make.__name__ / "update.tlp").exists()


def test_a_file_that_cannot_be_mapped_is_named_with_the_systems_reason(tmp_path):
    """A large file is mapped while the builder reads it; where the mapping fails (here the
    address space is capped below the file's size), the message says which file, the call,
    the system's words and the limits that may have been met."""
    old, new = tmp_path / "old", tmp_path / "new"
    (old / "Data").mkdir(parents=True)
    (new / "Data").mkdir(parents=True)
    with open(new / "Data" / "movie.bik", "wb") as sparse:
        sparse.truncate(1 << 30)
    cap = 512 << 20
    result = subprocess.run(
        [str(TOOL), "build", old, new, "-o", tmp_path / "update.tlp", "--threads", "2"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
    limit = Path("/proc/sys/vm/max_map_count").read_text().strip()
    assert result.returncode == 1
    assert result.stderr.endswith(
        f"tilv2patch build: cannot read {new}/Data/movie.bik: mmap: Cannot allocate memory "
        "(errno 12) (the "
        f"process's address space, or the {limit} mappings it may hold (vm.max_map_count), are "
        "used up) (kOutOfMemory)\n"), result.stderr
