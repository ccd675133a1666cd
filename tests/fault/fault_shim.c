// A fault-injection library for LD_PRELOAD: it counts the calls of a process that change files
// and, at a chosen one, kills the process before or after it, or fails it with an errno.
//
// Environment:
//   TILV2_FAULT_MODE  kill-before | kill-after | torn | eio | enospc | eio-dirsync
//                     (unset: count and log only)
//   TILV2_FAULT_AT    the 1-based number of the call the fault hits. For eio-dirsync it counts
//                     directory flushes only; for every other mode, every counted call.
//   TILV2_FAULT_LOG   a file to which one line per counted call is appended:
//                     "<number>\t<operation>\t<path>".
//
// Counted calls: open/openat/creat/fopen that create, truncate or open for writing; write and
// pwrite on a regular file; fsync and fdatasync ("fsync-dir" when the descriptor is a
// directory); rename/renameat/renameat2; unlink/unlinkat/remove; mkdir/mkdirat; rmdir;
// ftruncate/truncate; fallocate. "torn" writes the first half of the data of a write before
// the kill (for any other call it kills before the call); eio-dirsync fails the flush without
// flushing, after the rename or mkdir before it has taken effect.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Interposes on libc calls so that a counted one passes through a shared path: a wrapper gets a
// number and a fault from Enter, returns early through FAIL_IF_ASKED or runs the real function
// found by dlsym, then hands the result to Leave, which may kill the process. The counters, the
// chosen fault and the log descriptor are file-wide state that Setup fills once from the
// environment. Read-only opens and writes to anything but a regular file bypass Enter and take no
// number. A number from a counting run names the same call in a later run only if the process
// repeats its calls in the same order.
enum Mode { kCount, kKillBefore, kKillAfter, kTorn, kEio, kEnospc, kEioDirSync };

static enum Mode gMode = kCount;
// Stays 0 when no fault is set; calls are numbered from 1, so 0 matches none of them.
static unsigned long gFaultAt = 0;
static unsigned long gCalls = 0;
// Numbered apart from gCalls, though a directory flush advances both.
static unsigned long gDirSyncs = 0;
static int gLogFd = -1;
static int gReady = 0;

// RTLD_NEXT searches the libraries after this one, so a wrapper reaches the libc function of the
// same name and not itself.
static void* Real(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (!function) {
    static const char text[] = "fault_shim: a libc function is missing\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(127);
  }
  return function;
}

// The cast is unchecked: a type that differs from the real signature would pass wrong arguments.
#define REAL(name, type) ((type)Real(#name))

static void Setup(void) {
  if (gReady) return;
  // Set before the work below, so a counted call made from inside Setup returns here at once
  // instead of recursing.
  gReady = 1;
  const char* mode = getenv("TILV2_FAULT_MODE");
  const char* at = getenv("TILV2_FAULT_AT");
  const char* log = getenv("TILV2_FAULT_LOG");
  // A mode without a call number, or a number without a mode, leaves the shim counting only.
  if (mode && at) {
    gFaultAt = strtoul(at, NULL, 10);
    if (!strcmp(mode, "kill-before")) gMode = kKillBefore;
    else if (!strcmp(mode, "kill-after")) gMode = kKillAfter;
    else if (!strcmp(mode, "torn")) gMode = kTorn;
    else if (!strcmp(mode, "eio")) gMode = kEio;
    else if (!strcmp(mode, "enospc")) gMode = kEnospc;
    else if (!strcmp(mode, "eio-dirsync")) gMode = kEioDirSync;
    else {
      static const char text[] = "fault_shim: unknown TILV2_FAULT_MODE\n";
      (void)!write(2, text, sizeof text - 1);
      // Stopping here keeps a misspelled mode from passing as a run that survived its fault.
      _exit(127);
    }
  }
  if (log && *log) {
    // The real open keeps the log's own creation out of the numbering. O_APPEND adds to an
    // existing log, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    int (*realOpen)(const char*, int, ...) = REAL(open, int (*)(const char*, int, ...));
    gLogFd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

__attribute__((constructor)) static void Init(void) { Setup(); }

static void Log(unsigned long number, const char* operation, const char* path) {
  if (gLogFd < 0) return;
  char line[4200];
  const int length = snprintf(line, sizeof line, "%lu\t%s\t%s\n", number, operation, path);
  if (length > 0) {
    // Writing through the real function keeps log lines from being counted and logged in turn.
    ssize_t (*realWrite)(int, const void*, size_t) =
        REAL(write, ssize_t (*)(int, const void*, size_t));
    (void)!realWrite(gLogFd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
  }
}

static void PathOfFd(int fd, char* out, size_t capacity) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, hence the byte held back; a failed lookup gives an empty path.
  const ssize_t length = readlink(link, out, capacity - 1);
  out[length > 0 ? (size_t)length : 0] = '\0';
}

// SIGKILL cannot be caught, so no exit handlers run and no stdio buffers are flushed. Data already
// handed to the kernel survives, which makes this a process crash and not a power loss.
static void Die(void) {
  kill(getpid(), SIGKILL);
  _exit(137);  // not reached
}

// What a counted call must do before it runs.
enum Action { kRun, kRunThenDie, kRunHalfThenDie, kFail };

struct Call {
  enum Action action;
  // The errno to report; read only when action is kFail.
  int error;
};

// Counts one call and decides its fault. dirSync marks a directory flush.
static struct Call Enter(const char* operation, const char* path, int dirSync) {
  // Another library's constructor may make a counted call before Init has run.
  Setup();
  struct Call call = {kRun, 0};
  const unsigned long number = ++gCalls;
  if (dirSync) ++gDirSyncs;
  // Logged before the fault is decided, so the call that kills the process is the last line it
  // logs.
  Log(number, operation, path);
  // This mode compares its own count: with TILV2_FAULT_AT=2 the second directory flush fails, even
  // if it is the ninth counted call.
  if (gMode == kEioDirSync) {
    if (dirSync && gDirSyncs == gFaultAt) call = (struct Call){kFail, EIO};
    return call;
  }
  if (gMode == kCount || number != gFaultAt) return call;
  switch (gMode) {
    case kKillBefore:
      Die();
      break;
    case kKillAfter:
      call.action = kRunThenDie;
      break;
    case kTorn:
      // Both comparisons are nonzero only when the operation is neither kind of write; such a call
      // has no data to halve.
      if (strcmp(operation, "write") && strcmp(operation, "pwrite")) Die();
      call.action = kRunHalfThenDie;
      break;
    case kEio:
      call = (struct Call){kFail, EIO};
      break;
    case kEnospc:
      call = (struct Call){kFail, ENOSPC};
      break;
    default:
      break;
  }
  return call;
}

// Ends a call that ran: dies when the fault says so, else passes the result on.
static long Leave(struct Call call, long result) {
  if (call.action == kRunThenDie || call.action == kRunHalfThenDie) Die();
  return result;
}

// O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
// compared. O_RDONLY with O_CREAT still counts, as it may create a file.
static int Changes(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY;
}

// Output to a terminal or pipe takes no number, but the same output redirected to a file does, and
// shifts the numbers after it.
static int IsRegular(int fd) {
  struct stat info;
  return fd != gLogFd && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

static int IsDirectory(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// A macro because it must return from the wrapper itself, with -1 or NULL as the wrapper's type
// needs. The real function is then never called.
#define FAIL_IF_ASKED(call, value) \
  do {                             \
    if ((call).action == kFail) {  \
      errno = (call).error;        \
      return value;                \
    }                              \
  } while (0)

// The mode is read only when the flags require the caller to pass one, since reading an absent
// variadic argument is undefined. O_TMPFILE is compared whole because it contains the O_DIRECTORY
// bit, which a plain directory open also sets.
static mode_t ModeArgument(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int)
                                                                : 0;
}

static int OpenCommon(const char* name, int directory, const char* path, int flags,
                      mode_t mode) {
  if (!Changes(flags)) {
    if (directory == AT_FDCWD) return REAL(open, int (*)(const char*, int, ...))(path, flags, mode);
    return REAL(openat, int (*)(int, const char*, int, ...))(directory, path, flags, mode);
  }
  // The label follows the flags and not the outcome: O_CREAT on an existing file is still logged
  // as open-create.
  struct Call call = Enter((flags & (O_CREAT | O_TRUNC)) ? "open-create" : "open-write", path, 0);
  FAIL_IF_ASKED(call, -1);
  int result;
  // The name decides the signature: openat with AT_FDCWD must still go to the branch that passes
  // the directory first.
  if (directory == AT_FDCWD && strcmp(name, "openat") && strcmp(name, "openat64")) {
    result = ((int (*)(const char*, int, ...))Real(name))(path, flags, mode);
  } else {
    result = ((int (*)(int, const char*, int, ...))Real(name))(directory, path, flags, mode);
  }
  return (int)Leave(call, result);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenCommon("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenCommon("open64", AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenCommon("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return OpenCommon("openat64", directory, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  return OpenCommon("open", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
  return OpenCommon("open64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

static FILE* FopenCommon(const char* name, const char* path, const char* mode) {
  FILE* (*realFopen)(const char*, const char*) = (FILE * (*)(const char*, const char*)) Real(name);
  // "r" and "rb" pass uncounted, "r+" is logged as open-write, and "w" or "a" as open-create.
  if (!strpbrk(mode, "wa+")) return realFopen(path, mode);
  struct Call call = Enter(strpbrk(mode, "wa") ? "open-create" : "open-write", path, 0);
  FAIL_IF_ASKED(call, NULL);
  FILE* file = realFopen(path, mode);
  // Leave carries a long, so the pointer stays in file and only the possible kill matters here.
  Leave(call, 0);
  return file;
}

FILE* fopen(const char* path, const char* mode) { return FopenCommon("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return FopenCommon("fopen64", path, mode); }

static ssize_t WriteCommon(const char* operation, int fd, const void* data, size_t size,
                           off_t offset) {
  ssize_t (*realWrite)(int, const void*, size_t) =
      REAL(write, ssize_t (*)(int, const void*, size_t));
  ssize_t (*realPwrite)(int, const void*, size_t, off_t) =
      REAL(pwrite, ssize_t (*)(int, const void*, size_t, off_t));
  // write passes -1 as its offset, so the sign selects the real function.
  const int positioned = offset >= 0;
  if (!IsRegular(fd)) return positioned ? realPwrite(fd, data, size, offset) : realWrite(fd, data, size);
  char path[4096];
  PathOfFd(fd, path, sizeof path);
  struct Call call = Enter(operation, path, 0);
  FAIL_IF_ASKED(call, -1);
  // A torn write of 7 bytes stores 3, and one of 1 byte stores none, before Leave kills the
  // process.
  const size_t take = call.action == kRunHalfThenDie ? size / 2 : size;
  return Leave(call, positioned ? realPwrite(fd, data, take, offset) : realWrite(fd, data, take));
}

ssize_t write(int fd, const void* data, size_t size) {
  return WriteCommon("write", fd, data, size, -1);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return WriteCommon("pwrite", fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return WriteCommon("pwrite", fd, data, size, offset);
}

static int SyncCommon(const char* name, int fd) {
  const int directory = IsDirectory(fd);
  char path[4096];
  PathOfFd(fd, path, sizeof path);
  // The directory test sets both the label and the separate flush count; either flush function on
  // a directory is logged as fsync-dir.
  struct Call call = Enter(directory ? "fsync-dir" : name, path, directory);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, ((int (*)(int))Real(name))(fd));
}

int fsync(int fd) { return SyncCommon("fsync", fd); }
int fdatasync(int fd) { return SyncCommon("fdatasync", fd); }

int rename(const char* from, const char* to) {
  // Only the destination is logged, as the caller gave it; the other two renames share this label.
  struct Call call = Enter("rename", to, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(rename, int (*)(const char*, const char*))(from, to));
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  struct Call call = Enter("rename", to, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(renameat, int (*)(int, const char*, int, const char*))(
                              fromDirectory, from, toDirectory, to));
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned flags) {
  struct Call call = Enter("rename", to, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(renameat2, int (*)(int, const char*, int, const char*, unsigned))(
                              fromDirectory, from, toDirectory, to, flags));
}

int unlink(const char* path) {
  struct Call call = Enter("unlink", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(unlink, int (*)(const char*))(path));
}

int unlinkat(int directory, const char* path, int flags) {
  // With AT_REMOVEDIR the call removes a directory, so it is logged like rmdir.
  struct Call call = Enter((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(unlinkat, int (*)(int, const char*, int))(directory, path, flags));
}

int remove(const char* path) {
  struct Call call = Enter("unlink", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(remove, int (*)(const char*))(path));
}

int mkdir(const char* path, mode_t mode) {
  struct Call call = Enter("mkdir", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(mkdir, int (*)(const char*, mode_t))(path, mode));
}

int mkdirat(int directory, const char* path, mode_t mode) {
  struct Call call = Enter("mkdir", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(mkdirat, int (*)(int, const char*, mode_t))(directory, path, mode));
}

int rmdir(const char* path) {
  struct Call call = Enter("rmdir", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(rmdir, int (*)(const char*))(path));
}

int ftruncate(int fd, off_t length) {
  char path[4096];
  PathOfFd(fd, path, sizeof path);
  struct Call call = Enter("ftruncate", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(ftruncate, int (*)(int, off_t))(fd, length));
}

// Goes through the wrapper above, which counts it once.
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int truncate(const char* path, off_t length) {
  struct Call call = Enter("ftruncate", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call, REAL(truncate, int (*)(const char*, off_t))(path, length));
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  char path[4096];
  PathOfFd(fd, path, sizeof path);
  struct Call call = Enter("fallocate", path, 0);
  FAIL_IF_ASKED(call, -1);
  return (int)Leave(call,
                    REAL(fallocate, int (*)(int, int, off_t, off_t))(fd, mode, offset, length));
}
