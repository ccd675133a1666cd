// The few Windows names the disc code uses, for building its zip extraction natively in the
// fuzz tree: types of the status dialog's declarations, DeleteFileA, and the CRT's 64-bit
// seek and tell. Nothing here draws or talks to a window.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

typedef unsigned int UINT;
typedef int BOOL;
typedef intptr_t INT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef struct NativeWindow* HWND;
typedef struct NativeDc* HDC;
typedef struct NativePen* HPEN;
typedef struct NativeBrush* HBRUSH;
typedef struct {
  long left, top, right, bottom;
} RECT;

#define CALLBACK
#define WM_USER 0x0400

inline BOOL DeleteFileA(const char* path) { return unlink(path) == 0; }
inline int _fseeki64(FILE* stream, int64_t offset, int origin) {
  return fseeko(stream, offset, origin);
}
inline int64_t _ftelli64(FILE* stream) { return ftello(stream); }
