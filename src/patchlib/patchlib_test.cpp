// The library on Windows (run under Wine): the command-line parser, the callback mapping,
// the Win32 file layer (non-ASCII names, paths over 260 characters, read-only files, the
// lock), and PatchApply32 loaded from the built DLL by ordinal, applying a packaged updater.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "callback_observer.h"
#include "command_line.h"
#include "crc32.h"
#include "patch_format.h"
#include "relative_path.h"
#include "trailer.h"
#include "win32/text_conversion.h"
#include "win32/win32_file_system.h"

namespace tilv2 {
namespace {

// "Tilv 2 zstd payload, decoded by the library. " 40 times, as zstd -19 compresses it.
const uint8_t kZstdFrame[] = {
    0x28, 0xb5, 0x2f, 0xfd, 0x60, 0x08, 0x06, 0x9d, 0x01, 0x00, 0xd2, 0x42, 0x0a, 0x10, 0xc0, 0xeb,
    0xd0, 0x2d, 0xcd, 0x12, 0xaf, 0x25, 0x89, 0xf0, 0xfc, 0x5d, 0xfb, 0xd0, 0x35, 0x4f, 0x0e, 0x9b,
    0x2e, 0xa1, 0x51, 0x67, 0x59, 0x5e, 0xf4, 0xf3, 0x87, 0xe4, 0x0d, 0x7e, 0x47, 0xf7, 0x90, 0xbf,
    0x54, 0xb3, 0x30, 0x53, 0x33, 0x02, 0x01, 0x00, 0xc5, 0x16, 0xfe, 0xaa, 0x0c};
// 40 repetitions of a 45-character sentence make 1800 bytes. The value is declared to the library
// as the payload's decoded size, so it must match what the frame expands to.
const size_t kZstdDecodedSize = 1800;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ZstdText() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Tilv 2 zstd payload, decoded by the library. ";
  return text;
}

// ---------------------------------------------------------------------------------------

TEST(CommandLine, AcceptsTheUpdatersLine) {
  // The cases cover a line with the trailing space, one without it, and one with repeated spaces.
  // The third also carries the bytes 0x82 and 0xE9, which must come through unconverted, since the
  // parser knows nothing of code pages.
  const struct {
    const char* line;
    const char* file;
    const char* directory;
  } kGood[] = {
      {"/z \"C:\\Temp\\u.exe\" \"C:\\Games\\Tilv 2\" ", "C:\\Temp\\u.exe", "C:\\Games\\Tilv 2"},
      {"/z \"a\" \"b\"", "a", "b"},
      {"/z   \"a b\"   \"\x82t\xe9\"  ", "a b", "\x82t\xe9"},
  };
  for (const auto& good : kGood) {
    Result<PatchCommandLine> parsed = ParseCommandLine(good.line);
    ASSERT_TRUE(parsed.ok()) << good.line;
    EXPECT_EQ(parsed->updaterFile, good.file);
    EXPECT_EQ(parsed->installDirectory, good.directory);
  }
}

TEST(CommandLine, RejectsAnythingElseWithinItsBounds) {
  // The two lengths sit on either side of the limit for one path: 259 characters pass, as checked
  // below, and 260 do not. With its terminator, a path of 259 fills a MAX_PATH buffer.
  const std::string path259(259, 'p'), path260(260, 'p');
  // Each line breaks one rule of the grammar, such as the exact "/z", the space between parts, the
  // quotes, a non-empty path or nothing after the second path. In the last line both paths are
  // within their own limit, and 3 + 261 + 1 + 261 + 1 = 527 characters exceed the limit for the
  // whole line.
  const std::string kBad[] = {
      "",
      "/z",
      "/Z \"a\" \"b\" ",
      "-z \"a\" \"b\" ",
      "/z\"a\" \"b\" ",
      "/z \"a\"\"b\" ",
      "/z a \"b\" ",
      "/z \"a\" b ",
      "/z \"\" \"b\" ",
      "/z \"a\" \"\" ",
      "/z \"a\" \"b ",
      "/z \"a\" \"b\" x",
      "/z \"a\" \"b\" \"c\" ",
      "/z \"a\tb\" \"c\" ",
      " /z \"a\" \"b\" ",
      "/z \"" + path260 + "\" \"b\" ",
      "/z \"a\" \"" + path260 + "\" ",
      "/z \"" + path259 + "\" \"" + path259 + "\"" + std::string(1, ' '),  // 527 characters
  };
  for (const std::string& line : kBad) {
    EXPECT_EQ(ParseCommandLine(line.c_str()).status(), Status::kBadCommandLine) << line;
  }
  EXPECT_EQ(ParseCommandLine(nullptr).status(), Status::kBadCommandLine);
  // The longest path that is accepted, so the rejection of 260 above is known to come from the
  // limit.
  EXPECT_TRUE(ParseCommandLine(("/z \"" + path259 + "\" \"b\" ").c_str()).ok());
  // A buffer with no terminator where one should be: read no further than the bound.
  std::vector<char> unterminated(kMaxCommandLine + 1, 'x');
  // The terminator sits one place beyond the kMaxCommandLine + 1 characters before it, so the test
  // buffer itself stays a valid string.
  unterminated.push_back('\0');
  EXPECT_EQ(ParseCommandLine(unterminated.data()).status(), Status::kBadCommandLine);
}

TEST(CallbackObserver, StatusTextIsLatin1WithBackslashesAndBounded) {
  EXPECT_EQ(StatusTextForPath("TLData/Res/Objects/objects.package"),
            "TLData\\Res\\Objects\\objects.package");
  // U+00E9 exists in Latin-1 and becomes the single byte 0xE9. U+65E5 does not, so its three UTF-8
  // bytes become one question mark.
  EXPECT_EQ(StatusTextForPath("caf\xc3\xa9/\xe6\x97\xa5.txt"), "caf\xe9\\?.txt");
  std::string longPath;
  while (longPath.size() < 5000) longPath += "abcdefghi/";
  // The path has 5000 characters, so an exact match with the limit shows that the text is cut and
  // not dropped.
  EXPECT_EQ(StatusTextForPath(longPath).size(), kMaxStatusText);
}

// A recording callback whose replies a test sets per id.
struct FakeUpdater {
  // The library takes a bare function pointer with no context argument, so the callback reaches
  // its recorder through this static. A test must set it before the first notification and keep
  // the recorder alive until the last.
  static FakeUpdater* current;
  std::vector<uint32_t> ids;
  std::vector<uint32_t> progress;
  std::vector<std::string> texts;
  // The default replies let a run go through: "ANSI" to the encoding query, "Y" to the proceed
  // query and an empty, non-null string to the rest. call counts from 1, because the id is
  // recorded before the reply is asked for.
  std::function<const char*(uint32_t id, size_t call)> reply = [](uint32_t id, size_t) {
    return id == kPatchQueryEncoding ? "ANSI" : id == kPatchQueryProceed ? "Y" : "";
  };
  static const char* __stdcall Callback(uint32_t id, void* parameter) {
    FakeUpdater& self = *current;
    self.ids.push_back(id);
    // What parameter points to depends on the id: a 32-bit number for progress, a C string for
    // status text. Both are copied at once, so the lists stay valid after the callback returns.
    if (id == kPatchNotifyProgress) self.progress.push_back(*static_cast<uint32_t*>(parameter));
    if (id == kPatchNotifyStatusText) self.texts.push_back(static_cast<const char*>(parameter));
    return self.reply(id, self.ids.size());
  }
};
FakeUpdater* FakeUpdater::current = nullptr;

TEST(CallbackObserver, SpeaksTheUpdatersProtocol) {
  FakeUpdater updater;
  FakeUpdater::current = &updater;
  {
    CallbackObserver observer(&FakeUpdater::Callback);
    EXPECT_TRUE(observer.OnStart());
    EXPECT_TRUE(observer.OnStart());  // 12 goes out once only
    EXPECT_TRUE(observer.OnConfirm());
    EXPECT_TRUE(observer.OnFileStart("TLBin/tilv2.exe"));
    EXPECT_TRUE(observer.OnProgress(16384));
    observer.OnFatal(Status::kIoError, "x");
    // The second OnStart leaves no trace in this list: 12 appears once, followed by the proceed
    // query 19 and the later notifications, with the fatal one, 13, at the end.
    EXPECT_EQ(updater.ids, (std::vector<uint32_t>{12, 19, 8, 7, 5, 13}));
    EXPECT_EQ(updater.texts, std::vector<std::string>{"TLBin\\tilv2.exe"});
    EXPECT_EQ(updater.progress, std::vector<uint32_t>{16384});
  }
  const struct {
    const char* what;
    std::function<const char*(uint32_t, size_t)> reply;
  } kStops[] = {
      {"encoding not ANSI", [](uint32_t id, size_t) { return id == 12 ? "UTF-8" : "Y"; }},
      {"encoding null", [](uint32_t, size_t) -> const char* { return nullptr; }},
      {"proceed not Y", [](uint32_t id, size_t) { return id == 12 ? "ANSI" : "N"; }},
  };
  for (const auto& stop : kStops) {
    FakeUpdater refusing;
    refusing.reply = stop.reply;
    FakeUpdater::current = &refusing;
    CallbackObserver observer(&FakeUpdater::Callback);
    // The && matters: OnConfirm is not called after a failed OnStart, just as a caller would break
    // off there.
    EXPECT_FALSE(observer.OnStart() && observer.OnConfirm()) << stop.what;
    // The count is taken after the refusal, so the comparison below shows that OnProgress returned
    // false without calling the updater.
    const size_t sent = refusing.ids.size();
    EXPECT_FALSE(observer.OnProgress(1)) << stop.what;
    EXPECT_EQ(refusing.ids.size(), sent) << "nothing is sent after a stop: " << stop.what;
  }
}

// ---------------------------------------------------------------------------------------
// Trees on disk through the wide API.

std::wstring Wide(std::string_view utf8) { return *ToWide(utf8, CP_UTF8); }

// A directory of its own for each instance, deleted with everything in it when the object goes out
// of scope. Process id and counter keep names apart between processes running at once and between
// instances in one process.
class TempRoot {
 public:
  explicit TempRoot(const std::wstring& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The long form is needed because the tests build paths of more than 260 characters below this
    // root and pass them straight to Win32 functions.
    path_ = *ToLongPath(std::wstring(temp) + name + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(counter_++));
    // Process ids are reused, so a run that was cut short may have left a directory of the same
    // name.
    RemoveTree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempRoot() { RemoveTree(path_); }
  const std::wstring& path() const { return path_; }

  // Deletes depth first, because RemoveDirectoryW takes only empty directories. Failures are
  // ignored, and a path that does not exist is simply left at that, which lets callers use it
  // without checking first.
  static void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW item;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &item);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = item.cFileName;
        // Without this check the recursion would enter the same directory again or climb into its
        // parent. In a do-while loop, continue still evaluates the condition, so the search moves
        // on to the next item.
        if (name == L"." || name == L"..") continue;
        const std::wstring child = path + L"\\" + name;
        if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(child);
        } else {
          // DeleteFileW refuses read-only files, and the file layer's test makes such files.
          SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(find, &item));
      // The search handle must be closed before the directory is removed, as it keeps the
      // directory in use.
      FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
  }

 private:
  static inline int counter_ = 0;
  std::wstring path_;
};

// A failed ASSERT returns from this function only; the caller goes on, with the test marked as
// failed. The hand-modified case also uses it on a file that exists, so it relies on Create
// replacing the old content.
void PutFile(FileSystem& files, const std::string& path, const Bytes& content) {
  Result<std::unique_ptr<WriteFile>> out = files.Create(path);
  ASSERT_TRUE(out.ok()) << path;
  ASSERT_EQ((*out)->Write(content), Status::kOk);
  ASSERT_EQ((*out)->Close(), Status::kOk);
}

// relative path (UTF-16) -> "d" or "f <content>"
std::map<std::wstring, std::string> ReadTree(const std::wstring& root,
                                             const std::wstring& below = L"") {
  std::map<std::wstring, std::string> tree;
  WIN32_FIND_DATAW item;
  const std::wstring directory = below.empty() ? root : root + L"\\" + below;
  HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &item);
  // A directory that cannot be listed gives an empty map rather than a failure.
  if (find == INVALID_HANDLE_VALUE) return tree;
  do {
    const std::wstring name = item.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring relative = below.empty() ? name : below + L"\\" + name;
    if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Directories get an entry of their own, so a comparison also notices an empty directory
      // that was left behind or is missing. The "f " in front of file contents keeps a file from
      // looking like a directory.
      tree[relative] = "d";
      // The recursive call returns paths that are already relative to the root, so its entries can
      // be merged as they are.
      for (auto& entry : ReadTree(root, relative)) tree.insert(entry);
    } else {
      HANDLE file = CreateFileW((root + L"\\" + relative).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      // Only the low half of the size is used, which suits files below 4 GiB.
      std::string content(item.nFileSizeLow, '\0');
      DWORD got = 0;
      // The leading :: picks the Win32 function; inside this namespace the plain name ReadFile is
      // the library's own class.
      if (!content.empty()) ::ReadFile(file, content.data(), DWORD(content.size()), &got, nullptr);
      CloseHandle(file);
      tree[relative] = "f " + content;
    }
  } while (FindNextFileW(find, &item));
  FindClose(find);
  return tree;
}

// A directory chain that makes paths longer than 260 characters.
std::string DeepDirectory() {
  // Gives 6 * 50 + 5 = 305 characters, in components that are each short enough for the file
  // system.
  std::string path;
  for (int i = 0; i < 6; ++i) path += (i ? "/" : "") + std::string(50, char('a' + i));
  return path;
}

TEST(Win32FileSystem, NonAsciiNamesLongPathsReadOnlyFilesAndTheLock) {
  TempRoot root(L"tilv2-fs-");
  Win32FileSystem files(root.path());
  const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  ASSERT_EQ(files.MakeDirectory(japanese), Status::kOk);
  PutFile(files, japanese + "/caf\xc3\xa9.txt", ToBytes("caf\xc3\xa9"));
  // The content is counted in UTF-8 bytes: three letters and two bytes for the accented one.
  EXPECT_EQ(files.Stat(japanese + "/caf\xc3\xa9.txt")->size, 5u);
  // Looks for the file through the wide API under its UTF-16 name, which shows that the layer
  // decodes names as UTF-8 and not in the ANSI code page.
  EXPECT_EQ(
      GetFileAttributesW((root.path() + L"\\" + Wide(japanese) + L"\\caf\u00e9.txt").c_str()) !=
          INVALID_FILE_ATTRIBUTES,
      true);

  std::string deep;
  for (const std::string& part :
       {std::string(50, 'a'), std::string(50, 'b'), std::string(50, 'c'), std::string(50, 'd'),
        std::string(50, 'e'), std::string(50, 'f')}) {
    // Each round adds one level to a parent made in the round before, so MakeDirectory is asked
    // for a single new level at a time while the path grows to 305 characters.
    deep += (deep.empty() ? "" : "/") + part;
    ASSERT_EQ(files.MakeDirectory(deep), Status::kOk) << deep.size();
  }
  const std::string deepFile = deep + "/file.dat";
  ASSERT_GT(root.path().size() + deepFile.size(), 300u);
  PutFile(files, deepFile, ToBytes("deep"));
  Result<std::unique_ptr<ReadFile>> in = files.OpenRead(deepFile);
  ASSERT_TRUE(in.ok());
  Bytes four(4);
  ASSERT_EQ((*in)->ReadAt(0, four), Status::kOk);
  EXPECT_EQ(four, ToBytes("deep"));
  // The arrow leads to the unique_ptr inside the Result, so this closes the file now and not at
  // the end of the test.
  in->reset();

  // A read-only target (as copied from a CD) is replaced and removed all the same.
  PutFile(files, "ro.dat", ToBytes("old"));
  PutFile(files, "ro.dat.new", ToBytes("new"));
  SetFileAttributesW((root.path() + L"\\ro.dat").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files.Rename("ro.dat.new", "ro.dat"), Status::kOk);
  // The attribute is set again because the rename put another file in place of the read-only one.
  SetFileAttributesW((root.path() + L"\\ro.dat").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files.RemoveFile("ro.dat"), Status::kOk);

  // A missing file is an answer and not an error: Stat succeeds with kNone, also when the parent
  // directory is missing. The empty path stands for the root itself.
  EXPECT_EQ(files.Stat("missing")->kind, EntryKind::kNone);
  EXPECT_EQ(files.Stat("missing/below")->kind, EntryKind::kNone);
  EXPECT_EQ(files.Stat("")->kind, EntryKind::kDirectory);
  // The directory still holds the accented file, and the layer reports one that is not empty as
  // kAlreadyExists.
  EXPECT_EQ(files.RemoveEmptyDirectory(japanese), Status::kAlreadyExists);
  EXPECT_GT(*files.FreeSpace(), 0u);
  {
    Result<std::unique_ptr<DirectoryLock>> lock = files.LockExclusive();
    ASSERT_TRUE(lock.ok());
    // A second object on the same root is refused although it belongs to the same process, so the
    // lock also works between two users within one program.
    Win32FileSystem other(root.path());
    EXPECT_EQ(other.LockExclusive().status(), Status::kLocked);
  }
  EXPECT_EQ(files.Stat(std::string(kLockName))->kind, EntryKind::kNone);  // gone when released
  EXPECT_TRUE(files.LockExclusive().ok());
}

// ---------------------------------------------------------------------------------------
// PatchApply32 from the built DLL.

// A patch built by hand (the builder is release-side only): every operation kind, a zstd
// payload, a delta, a file below a path of more than 260 characters and non-ASCII names.
struct DemoPatch {
  // Paths are relative to the install root, in UTF-8 with forward slashes. newFiles and
  // newDirectories describe the tree a successful run must leave, and MakeDemoPatch derives the
  // manifest's sizes and hashes from the same maps.
  std::map<std::string, Bytes> oldFiles, newFiles;
  std::vector<std::string> oldDirectories, newDirectories;
  Bytes data;
};

DemoPatch MakeDemoPatch(size_t bigSize) {
  DemoPatch demo;
  const std::string deep = DeepDirectory();
  const std::string cafe = "TLData/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt";
  Bytes big(bigSize);
  // The low byte of i * 7 repeats after 256 bytes; the shifted term adds one per 4096-byte page,
  // so neighbouring pages differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 12));
  Bytes bigNew = big;
  // With 3 MiB this changes 768 bytes, the first of each page, which leaves a diff that is almost
  // entirely zero.
  for (size_t i = 0; i < bigNew.size(); i += 4096) bigNew[i] ^= 0x5A;
  demo.oldDirectories = {"TLBin", "TLData", "TLData/Res", "TLData/Res/Objects", "Old"};
  std::string prefix;
  // Collects the deep directory's ancestors from the top down, so each can be created inside the
  // one before. Searching from prefix.size() + 1 skips the slash found last; when find returns
  // npos, substr gives the full path and the loop stops after it.
  for (size_t slash = 0; slash != std::string::npos;) {
    slash = deep.find('/', prefix.empty() ? 0 : prefix.size() + 1);
    prefix = deep.substr(0, slash);
    demo.oldDirectories.push_back(prefix);
  }
  demo.oldFiles = {{"TLBin/tilv2.exe", ToBytes("MZ old game")},
                   {"TLData/Res/Objects/objects.package", big},
                   {cafe, ToBytes("ancien caf\xc3\xa9")},
                   {"Old/gone.dat", ToBytes("gone")},
                   {deep + "/deep.dat", ToBytes("deep old")}};
  demo.newDirectories = demo.oldDirectories;
  // The 4 is the index of "Old" in the list above and has to follow any change to the entries
  // before it.
  demo.newDirectories.erase(demo.newDirectories.begin() + 4);  // "Old" goes
  demo.newDirectories.push_back("TLData/Maps");
  demo.newFiles = {{"TLBin/tilv2.exe", ToBytes("MZ new game 1022")},
                   {"TLData/Res/Objects/objects.package", bigNew},
                   {cafe, ToBytes("nouveau caf\xc3\xa9")},
                   {"TLData/Maps/intro.txt", ToBytes(ZstdText())},
                   {deep + "/deep.dat", ToBytes("deep new")}};

  Manifest manifest;
  // Owns the payload bytes, while payloads holds views of them, one list per manifest entry. Both
  // have to live until WritePatch has returned.
  std::vector<Bytes> storage;
  std::vector<std::vector<ByteView>> payloads;
  // Fills in what the operation needs: old size and hash unless the file is added, new size and
  // hash unless it is deleted, and neither for a directory, which is in no file map. Each entry
  // gets a payload list at the same index. The returned reference is good until the next call,
  // which may move the entries.
  auto file = [&](Operation op, const std::string& path) -> ManifestEntry& {
    ManifestEntry entry;
    entry.op = op;
    entry.path = path;
    if (demo.oldFiles.count(path) && op != Operation::kAddFile) {
      entry.oldSize = demo.oldFiles[path].size();
      entry.oldSha256 = Sha256::Of(demo.oldFiles[path]);
    }
    if (demo.newFiles.count(path) && op != Operation::kDeleteFile) {
      entry.newSize = demo.newFiles[path].size();
      entry.newSha256 = Sha256::Of(demo.newFiles[path]);
    }
    manifest.entries.push_back(entry);
    payloads.emplace_back();
    return manifest.entries.back();
  };
  // Seven payloads are added below, so the vector never grows and its elements stay where they
  // are.
  storage.reserve(16);
  // The description goes to the given entry but the bytes go to payloads.back(), so it must be
  // called for the entry made last. Within an entry, both lists then have the same order.
  auto payload = [&](ManifestEntry& entry, PayloadRole role, Codec codec, Bytes bytes,
                     uint64_t decoded) {
    storage.push_back(std::move(bytes));
    PayloadRef ref;
    ref.role = role;
    ref.codec = codec;
    ref.decodedSize = decoded;
    entry.payloads.push_back(ref);
    payloads.back().emplace_back(storage.back());
  };
  ManifestEntry& maps = file(Operation::kCreateDirectory, "TLData/Maps");
  (void)maps;
  for (const std::string& path : {std::string("TLBin/tilv2.exe"), cafe, deep + "/deep.dat"}) {
    ManifestEntry& entry = file(Operation::kReplaceFile, path);
    // A stored payload is the new file itself, so its decoded size is the entry's new size.
    payload(entry, PayloadRole::kContent, Codec::kStored, demo.newFiles[path], entry.newSize);
  }
  ManifestEntry& added = file(Operation::kAddFile, "TLData/Maps/intro.txt");
  // Here the two sizes differ: the frame has 61 bytes and decodes to 1800.
  payload(added, PayloadRole::kContent, Codec::kZstd,
          Bytes(std::begin(kZstdFrame), std::end(kZstdFrame)), kZstdDecodedSize);
  // The big file as a delta: add everything from the old file with a sparse diff.
  ManifestEntry& patched = file(Operation::kPatchFile, "TLData/Res/Objects/objects.package");
  Bytes control, diff(big.size());
  // Subtraction wraps modulo 256, and so does the addition that undoes it. For i = 4096 the old
  // byte is 1 and the new one 0x5B, which gives 0x5A.
  for (size_t i = 0; i < diff.size(); ++i) diff[i] = uint8_t(bigNew[i] - big[i]);
  // Three varints form a single control record whose middle value covers the whole file.
  ByteWriter(control).WriteVarint(0);
  ByteWriter(control).WriteVarint(big.size());
  ByteWriter(control).WriteVarint(0);
  const uint64_t controlSize = control.size();
  payload(patched, PayloadRole::kControl, Codec::kStored, control, controlSize);
  payload(patched, PayloadRole::kDiff, Codec::kStored, diff, big.size());
  // The extra stream has nothing to contribute but is still listed, so the entry has its control,
  // diff and extra payloads in full.
  payload(patched, PayloadRole::kExtra, Codec::kStored, {}, 0);
  // Old holds just this file, so deleting it first leaves a directory that can be removed.
  file(Operation::kDeleteFile, "Old/gone.dat");
  file(Operation::kRemoveDirectory, "Old");
  // tilv2.exe comes first in the manifest; the engine must still commit it last.

  struct Sink : WriteFile {
    Bytes bytes;
    Status Write(std::span<const uint8_t> data) override {
      bytes.insert(bytes.end(), data.begin(), data.end());
      return Status::kOk;
    }
    Status Flush() override { return Status::kOk; }
    Status Close() override { return Status::kOk; }
  } sink;
  EXPECT_EQ(WritePatch(manifest, payloads, sink), Status::kOk);
  demo.data = sink.bytes;
  return demo;
}

void InstallTree(const std::wstring& root, const std::vector<std::string>& directories,
                 const std::map<std::string, Bytes>& files) {
  // The results of MakeDirectory are not checked here; if a directory is missing, PutFile fails
  // for a file in it.
  Win32FileSystem fs(root);
  for (const std::string& directory : directories) fs.MakeDirectory(directory);
  for (const auto& [path, content] : files) PutFile(fs, path, content);
}

// The shipped layout: an image, the patch data, the trailer.
void WriteUpdater(const std::wstring& path, const Bytes& data) {
  Bytes file(2048, 'M');
  // The trailer holds the data's length, its CRC and its start. It is made while file still has
  // just the 2048 image bytes, so the start is 2048.
  const Bytes trailer = WriteTrailer({uint32_t(data.size()), Crc32(data), uint32_t(file.size())});
  file.insert(file.end(), data.begin(), data.end());
  file.insert(file.end(), trailer.begin(), trailer.end());
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  ::WriteFile(handle, file.data(), DWORD(file.size()), &put, nullptr);
  CloseHandle(handle);
}

std::string ToCodePage(const std::wstring& text, UINT codePage) {
  const int length = WideCharToMultiByte(codePage, 0, text.c_str(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  // Sized by the first call, which only measures. Characters the code page lacks are replaced by
  // its default character, so a path survives only if the code page can express it.
  std::string out(size_t(length), '\0');
  WideCharToMultiByte(codePage, 0, text.c_str(), int(text.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

// A short, ordinary path for the command line (the updater passes MAX_PATH-bounded paths).
std::wstring ShortForm(const std::wstring& longPath) { return longPath.substr(4); }

class PatchApply32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryA("tilv2patch.dll");
    ASSERT_NE(library_, nullptr) << GetLastError();
    // Ordinal 1 is the contract with the updater, so the test binds to the number and would notice
    // if the export moved.
    entry_ = reinterpret_cast<PatchApply32Function>(
        reinterpret_cast<void*>(GetProcAddress(library_, MAKEINTRESOURCEA(1))));
    ASSERT_NE(entry_, nullptr);
    demo_ = MakeDemoPatch(3u << 20);
  }
  void TearDown() override { FreeLibrary(library_); }

  // Installs the old tree in a directory whose name is not ASCII (in the OEM code page),
  // writes the updater and calls the library.
  int Run(const Bytes& data, FakeUpdater& updater,
          const std::function<void(const std::wstring&)>& tamper = {}) {
    const std::wstring directory = root_.path() + L"\\Tilv\u00e9 2";
    // Installs the old tree on the first call or after a caller has removed the directory.
    // Otherwise the tree stays, which is how a rerun sees an already patched installation.
    if (GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES) {
      CreateDirectoryW(directory.c_str(), nullptr);
      InstallTree(directory, demo_.oldDirectories, demo_.oldFiles);
    }
    if (tamper) tamper(directory);
    // Taken after the tampering, so equality with after_ means that the library itself changed
    // nothing. The updater file lies beside the directory, outside the snapshot.
    before_ = ReadTree(directory);
    const std::wstring updaterPath = root_.path() + L"\\updater.exe";
    WriteUpdater(updaterPath, data);
    // Each path is encoded as the library will decode it, ANSI for the updater file and OEM for
    // the directory. ShortForm first drops the four characters of the long-path prefix, as the
    // updater passes ordinary paths.
    const std::string line = "/z \"" + ToCodePage(ShortForm(updaterPath), CP_ACP) + "\" \"" +
                             ToCodePage(ShortForm(directory), CP_OEMCP) + "\" ";
    FakeUpdater::current = &updater;
    const int result = entry_(line.c_str(), &FakeUpdater::Callback, 1);
    after_ = ReadTree(directory);
    return result;
  }

  std::map<std::wstring, std::string> Expected(const std::vector<std::string>& directories,
                                               const std::map<std::string, Bytes>& files) {
    TempRoot scratch(L"tilv2-expected-");
    InstallTree(scratch.path(), directories, files);
    // The result is read before scratch is destroyed, so the directory still exists at this point.
    return ReadTree(scratch.path());
  }

  HMODULE library_ = nullptr;
  PatchApply32Function entry_ = nullptr;
  DemoPatch demo_;
  TempRoot root_{L"tilv2-dll-"};
  std::map<std::wstring, std::string> before_, after_;
};

TEST_F(PatchApply32Test, PatchesTheInstallationAndARerunChangesNothing) {
  FakeUpdater updater;
  ASSERT_EQ(Run(demo_.data, updater), 0);
  EXPECT_EQ(after_, Expected(demo_.newDirectories, demo_.newFiles));
  ASSERT_FALSE(updater.ids.empty());
  EXPECT_EQ(updater.ids.front(), uint32_t(kPatchQueryEncoding));
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchQueryProceed), 1);
  EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal), 0);
  // Progress may repeat a value but must not go back, and a successful run ends on 32768.
  EXPECT_TRUE(std::is_sorted(updater.progress.begin(), updater.progress.end()));
  EXPECT_EQ(updater.progress.back(), 32768u);
  EXPECT_NE(std::find(updater.texts.begin(), updater.texts.end(),
                      "TLData\\Res\\Objects\\objects.package"),
            updater.texts.end());

  // A fresh recorder for the second run, which starts from the patched tree and must succeed while
  // leaving it as it is.
  FakeUpdater again;
  EXPECT_EQ(Run(demo_.data, again), 0);
  EXPECT_EQ(after_, before_);
}

TEST_F(PatchApply32Test, RefusalsAndCancelLeaveTheInstallationAsItWas) {
  // Null in the first three functions selects the normal patch, an untouched tree and the default
  // replies. A case with fatal set is a refusal by the library; the others are stops asked for by
  // the player.
  const struct {
    const char* what;
    std::function<Bytes(Bytes)> data;
    std::function<void(const std::wstring&)> tamper;
    std::function<const char*(uint32_t, size_t)> reply;
    bool fatal;
  } kCases[] = {
      {"a file modified by hand", nullptr,
       [](const std::wstring& dir) {
         Win32FileSystem fs(dir);
         // Changes the last letter and keeps the length, so the old size still matches and the
         // content has to be compared.
         PutFile(fs, "TLBin/tilv2.exe", ToBytes("MZ old gamf"));
       },
       nullptr, true},
      {"one byte of the patch flipped",
       [](Bytes data) {
         // Run writes the trailer from the changed data, so its CRC fits and cannot be what
         // reveals the flipped byte.
         data[data.size() / 2] ^= 0x01;
         return data;
       },
       nullptr, nullptr, true},
      {"cancel while the large file is patched", nullptr, nullptr,
       [](uint32_t id, size_t) -> const char* {
         // A lambda without captures keeps its state in statics, which would carry over to another
         // run if the encoding query, sent first, did not reset them.
         static int progressAfterFileStart = 0;
         static bool inBigFile = false;
         if (id == kPatchQueryEncoding) {
           progressAfterFileStart = 0;
           inBigFile = false;
           return "ANSI";
         }
         if (id == kPatchQueryProceed) return "Y";
         if (id == kPatchNotifyStatusText) {
           inBigFile =
               std::string(FakeUpdater::current->texts.back()).find("objects") != std::string::npos;
         }
         // The count rises only for progress within the large file, because && stops at the first
         // false operand. The 20th such notification gets null, which cancels in the middle of the
         // work.
         if (id == kPatchNotifyProgress && inBigFile && ++progressAfterFileStart == 20)
           return nullptr;
         return "";
       },
       false},
      {"the player declines to proceed", nullptr, nullptr,
       [](uint32_t id, size_t) -> const char* {
         return id == kPatchQueryEncoding ? "ANSI" : id == kPatchQueryProceed ? nullptr : "";
       },
       false},
  };
  for (const auto& testCase : kCases) {
    // Each case starts from a newly installed old tree; on the first pass there is nothing to
    // remove yet.
    TempRoot::RemoveTree(root_.path() + L"\\Tilv\u00e9 2");
    FakeUpdater updater;
    if (testCase.reply) updater.reply = testCase.reply;
    const Bytes data = testCase.data ? testCase.data(demo_.data) : demo_.data;
    EXPECT_NE(Run(data, updater, testCase.tamper), 0) << testCase.what;
    // The snapshots list the whole directory, so a leftover file of any name makes them differ.
    EXPECT_EQ(after_, before_) << testCase.what << ": also no temporaries, journal or lock";
    EXPECT_EQ(std::count(updater.ids.begin(), updater.ids.end(), kPatchNotifyFatal),
              testCase.fatal ? 1 : 0)
        << testCase.what;
  }
}

TEST_F(PatchApply32Test, BadCommandLinesAndTrailersFailCleanly) {
  FakeUpdater updater;
  FakeUpdater::current = &updater;
  EXPECT_EQ(entry_("/z \"a\"", &FakeUpdater::Callback, 1), int(Status::kBadCommandLine));
  // Parsing comes after the encoding query, so the updater hears 12 and then the fatal 13.
  EXPECT_EQ(updater.ids, (std::vector<uint32_t>{12, 13}));
  // A null callback is rejected before the command line is looked at, with the return value as the
  // only report.
  EXPECT_NE(entry_("/z \"a\" \"b\" ", nullptr, 1), 0);

  // This file is the bare patch data, with neither image nor trailer, so the search for the
  // trailer must fail even though the data itself is intact.
  Bytes noTrailer = demo_.data;
  const std::wstring path = root_.path() + L"\\plain.exe";
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  ::WriteFile(handle, noTrailer.data(), DWORD(noTrailer.size()), &put, nullptr);
  CloseHandle(handle);
  const std::string line = "/z \"" + ToCodePage(ShortForm(path), CP_ACP) + "\" \"" +
                           ToCodePage(ShortForm(root_.path()), CP_OEMCP) + "\" ";
  FakeUpdater plain;
  FakeUpdater::current = &plain;
  EXPECT_EQ(entry_(line.c_str(), &FakeUpdater::Callback, 1), int(Status::kBadTrailer));
}

}  // namespace
}  // namespace tilv2
