// The few Windows names the disc code uses, for building its zip extraction natively in the
// fuzz tree: DeleteFileA and the CRT's 64-bit seek and tell.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

typedef int BOOL;

inline BOOL DeleteFileA(const char* path) { return unlink(path) == 0; }
inline int _fseeki64(FILE* stream, int64_t offset, int origin) {
  return fseeko(stream, offset, origin);
}
inline int64_t _ftelli64(FILE* stream) { return ftello(stream); }
