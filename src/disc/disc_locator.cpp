// Finding the game's disc: the first CD-ROM drive, in drive-letter order, with the wanted label.
#include <windows.h>

#include "disc/disc_locator.h"

#include <cstring>

namespace {

// Room for all 26 roots of 4 bytes and the list's final terminator.
constexpr DWORD kDriveListBytes = 128;
constexpr DWORD kLabelBytes = 128;
// A root as the list holds it: letter, colon, backslash and terminator.
constexpr DWORD kRootBytes = 4;

}  // namespace

bool FindDiscDrive(const char* label, char* rootOut) {
  char driveList[kDriveListBytes];
  const DWORD length = GetLogicalDriveStringsA(kDriveListBytes, driveList);
  // A result past the buffer is the size the list would need; such a list is not read.
  if (length >= kDriveListBytes) return false;
  const DWORD entries = length / kRootBytes;
  for (DWORD entry = 0; entry < entries; ++entry) {
    const char* root = driveList + entry * kRootBytes;
    if (GetDriveTypeA(root) != DRIVE_CDROM) continue;
    char volumeLabel[kLabelBytes];
    // No disc, or an unreadable one: the drive does not match.
    if (!GetVolumeInformationA(root, volumeLabel, kLabelBytes, nullptr, nullptr, nullptr, nullptr,
                               0)) {
      continue;
    }
    if (std::strcmp(volumeLabel, label) == 0) {
      std::memcpy(rootOut, root, kRootBytes);
      return true;
    }
  }
  return false;
}
