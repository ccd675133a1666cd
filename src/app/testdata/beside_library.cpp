// A DLL that the system library test puts beside its program, where a planted DLL would lie.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
