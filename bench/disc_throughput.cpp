// Times the disc restore's copy and extraction on given files, for bench/disc_throughput.sh.
//   disc_throughput copy SOURCE DESTINATION
//   disc_throughput extract ARCHIVE MEMBER DESTINATION_DIRECTORY FILE_NAME
// Prints the seconds the call took (without the program's start) and exits 0 when it succeeded.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "disc/archive_extract.h"
#include "disc/file_copy.h"

namespace {

double Seconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

int Usage() {
  std::fprintf(stderr,
               "usage: disc_throughput copy SOURCE DESTINATION\n"
               "       disc_throughput extract ARCHIVE MEMBER DESTINATION_DIRECTORY FILE_NAME\n"
               "Runs the updater's copy through a temporary or its zip member extraction once\n"
               "and prints the seconds it took.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool copy = argc == 4 && std::strcmp(argv[1], "copy") == 0;
  const bool extract = argc == 6 && std::strcmp(argv[1], "extract") == 0;
  if (!copy && !extract) return Usage();
  LARGE_INTEGER start;
  LARGE_INTEGER end;
  // No progress function is set: the updater's bar is not part of what is timed.
  QueryPerformanceCounter(&start);
  const bool done = copy ? CopyThroughTemporary(argv[2], argv[3])
                         : ExtractArchiveMember(argv[2], argv[3], argv[4], argv[5]);
  QueryPerformanceCounter(&end);
  std::printf("%.3f\n", Seconds(start, end));
  if (!done) std::fprintf(stderr, "disc_throughput: %s failed\n", argv[1]);
  return done ? 0 : 1;
}
