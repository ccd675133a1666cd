// Finding the game's disc by its volume label.
#pragma once

// True, with rootOut (at least 4 bytes) holding e.g. "E:\", when a CD-ROM drive carries exactly
// the volume label; the lowest drive letter wins. rootOut is untouched on false.
bool FindDiscDrive(const char* label, char* rootOut);
