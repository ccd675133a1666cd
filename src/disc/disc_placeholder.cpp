// Placeholder until the disc restore lands: no disc is ever found.
#include "disc/archive_extract.h"
#include "disc/disc_locator.h"
#include "disc/file_copy.h"

bool FindDiscDrive(const char*, char*) { return false; }
bool CopyThroughTemporary(const char*, const char*) { return false; }
bool ReplaceFile(const char*, const char*) { return false; }
bool ExtractArchiveMember(const char*, const char*, const char*, const char*) { return false; }
