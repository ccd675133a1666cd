#!/usr/bin/env python3
"""Checks the includes of the engine, and of the code that uses it, against the engine's layers.

The rule is each layer's link list: src/engine/<layer>/CMakeLists.txt links the layers it may
use (tilv2_engine_<other>), and what they link in turn. This script reads those lists and fails,
naming file and line, on:
  - a layer's file including a header of a layer it does not link;
  - an engine header included other than by its path from src/ ("engine/format/journal.h");
  - an engine file including a folder of the updater other than interface/;
  - <windows.h> in a portable file (one not in win32/ and not named for Windows);
  - the release tool or the patch library including an engine header that is not public;
  - two engine headers of the same name.
Tests (*_test.cpp) may include any layer: their executables link the testing fixtures.

    python3 scripts/check-engine-layers.py [repository root]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(__file__, "../.."))
ENGINE = os.path.join(ROOT, "src", "engine")
SOURCE_EXT = (".h", ".cpp", ".c", ".inc")
SCANNED = ("src", "tools", "tests", "bench")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LINK = re.compile(r"target_link_libraries\(\s*(\S+)([^)]*)\)", re.S)

# What the release tool and the patch library may include (src/engine/README.md, "Public
# headers"); tests, benchmarks and fuzz targets may include any engine header.
PUBLIC = {
    "engine/apply/installation_survey.h",
    "engine/apply/patch_apply.h",
    "engine/builder/patch_build.h",
    "engine/common/byte_io.h",
    "engine/common/crc32.h",
    "engine/common/file_system.h",
    "engine/common/relative_path.h",
    "engine/common/result.h",
    "engine/common/status.h",
    "engine/format/patch_format.h",
    "engine/format/pe_headers.h",
    "engine/format/trailer.h",
    "engine/posix/posix_file_system.h",
    "engine/scan/tree_scan.h",
    "engine/win32/text_conversion.h",
    "engine/win32/win32_file_system.h",
}
PRODUCT_DIRS = ("src/patchlib", "tools/tilv2patch")
WINDOWS_HEADERS = {"windows.h", "winioctl.h", "shlobj.h", "shellapi.h", "wincrypt.h"}


def layers():
    """Each layer's folder name and the layers its library links directly."""
    result = {}
    for name in sorted(os.listdir(ENGINE)):
        cmake = os.path.join(ENGINE, name, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        links = set()
        for target, args in LINK.findall(text):
            if target == f"tilv2_engine_{name}":
                links |= set(re.findall(r"\btilv2_engine_([a-z0-9]+)\b", args))
        result[name] = links
    return result


def closure(graph):
    reach = {}
    for layer in graph:
        seen, todo = set(), list(graph[layer])
        while todo:
            other = todo.pop()
            if other not in seen and other in graph:
                seen.add(other)
                todo.extend(graph[other])
        reach[layer] = seen | {layer}
    return reach


def sources():
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in ("corpus", "testdata")]
            for name in sorted(files):
                if name.endswith(SOURCE_EXT):
                    yield os.path.join(folder, name)


def main():
    graph = layers()
    if not graph:
        print(f"check-engine-layers: no layer folders under {ENGINE}")
        return 1
    reach = closure(graph)
    problems = []
    names = {}
    for path in sources():
        rel = os.path.relpath(path, ROOT)
        base = os.path.basename(rel)
        in_engine = rel.startswith("src/engine/")
        layer = rel.split("/")[2] if in_engine and rel.count("/") >= 3 else None
        is_test = base.endswith("_test.cpp")
        windows_file = layer == "win32" or "win32" in base
        if in_engine and base.endswith(".h"):
            names.setdefault(base, []).append(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            where = f"{rel}:{number}: "
            if not quoted:
                if in_engine and name.lower() in WINDOWS_HEADERS and not windows_file:
                    problems.append(where + f"<{name}> in a portable engine file")
                continue
            local = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if not name.startswith("engine/") and os.path.isfile(local) and \
                    local.startswith(ENGINE + os.sep):
                problems.append(where + f'"{name}": write engine includes from src/ '
                                f'("engine/{os.path.relpath(local, ENGINE)}")')
                continue
            if name.startswith("engine/"):
                if not os.path.isfile(os.path.join(ROOT, "src", name)):
                    problems.append(where + f'"{name}": no such engine header')
                    continue
                target = name.split("/")[1]
                if layer and layer in reach and not is_test and target not in reach[layer]:
                    problems.append(where + f'"{name}": {layer} does not link {target} '
                                    f"(it may use {', '.join(sorted(reach[layer] - {layer})) or 'no other layer'})")
                if rel.startswith(PRODUCT_DIRS) and not is_test and \
                        not base.startswith("fake_") and name not in PUBLIC:
                    problems.append(where + f'"{name}" is not one of the engine\'s public headers')
            elif in_engine and "/" in name:
                folder = name.split("/")[0]
                if os.path.isdir(os.path.join(ROOT, "src", folder)) and folder != "interface":
                    problems.append(where + f'"{name}": the engine uses no updater folder '
                                    "but interface/")
    for base, paths in sorted(names.items()):
        if len(paths) > 1:
            problems.append(f"{base}: the name of {len(paths)} engine headers: " + ", ".join(paths))
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-engine-layers: {len(problems)} include(s) against the layers")
        return 1
    print(f"check-engine-layers: {len(graph)} layers, includes as their link lists allow")
    return 0


sys.exit(main())
