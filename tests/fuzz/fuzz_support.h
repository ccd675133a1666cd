// What the fuzz targets share: the small install trees they work on, and the resealing that
// turns mutated bytes back into data whose checksums hold, so the fuzzer reaches the code
// behind the checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/apply/patch_apply.h"
#include "engine/format/journal.h"
#include "engine/testing/memory_file_system.h"
#include "engine/testing/test_patches.h"

namespace tilv2::fuzz {

// The old and new builds of a small game: patched, replaced, added and deleted files, a new
// and a removed directory, TLBin/tilv2.exe changed.
testing::TestTree OldTree();
testing::TestTree NewTree();

// The options the library and the release tool apply with (the game's executable last).
ApplyOptions GameOptions();

// An install directory holding the old build, with an unlimited volume.
void InstallOldTree(MemoryFileSystem& fs);

// An install directory where a run of the old-to-new patch stopped part-way (some files
// backed up, some staged, some in place), and a journal for it.
void InstallInterruptedRun(MemoryFileSystem& fs);
Journal InterruptedRunJournal();

// Resealed patch data, read as: u32 manifest size, the manifest's decoded bytes, the block
// area. The header is made for that layout (a stored manifest) with the data hash set to the
// bytes it covers; empty when the manifest does not parse or a block lies outside the data.
Bytes ResealPatch(ByteView input);
// The inverse, for seeds: the layout above from valid patch data.
Bytes UnsealPatch(ByteView patch);

// Every complete journal record of bytes with its CRC set anew.
Bytes ResealJournal(ByteView bytes);

// For properties that must hold: stops the fuzzer with a crash report.
[[noreturn]] void Broken(const char* what);

}  // namespace tilv2::fuzz
