// A resource carrier for the loader's tests: a DLL with no code of its own and no exports, whose
// resource script decides which library resource (if any) it holds.
