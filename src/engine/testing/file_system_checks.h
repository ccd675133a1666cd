// Checks that every file layer (POSIX, Win32) must pass in the same way, run by each layer's
// own test on a fresh, empty root.
#pragma once

#include "engine/common/file_system.h"

namespace tilv2::testing {

// Writes of a few bytes up to more than the layer's write block, closed and also dropped
// without Close, must reach the file whole and in order.
void ExpectWritesInPiecesReachTheFileWholeAndInOrder(FileSystem& files);

// A file maps to the bytes ReadAt reads, the same view on every call, while it stays open;
// an empty file maps to no bytes.
void ExpectAMappedFileShowsItsBytes(FileSystem& files);

}  // namespace tilv2::testing
