// Reads the dialog templates and the application icon out of the built updater.exe (loaded as
// a data file) and checks them field by field.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "resource_ids.h"

namespace {

// The updater image, loaded for its resources only.
class UpdaterResources {
 public:
  // Loading as a data file maps the image without running its entry point. A failed load leaves
  // module_ null, which SetUp reports before a test body can use it.
  UpdaterResources() {
    module_ = LoadLibraryExA(TILV2_UPDATER_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  }
  // The object owns the module handle. Bytes returns copies, so the vectors stay valid after the
  // module is freed.
  ~UpdaterResources() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module() const { return module_; }
  // The bytes of one resource; empty when it is missing.
  std::vector<unsigned char> Bytes(const char* name, const char* type) const {
    // The name is either a string or a number wrapped by MAKEINTRESOURCEA, and both kinds go
    // through the same lookup. Callers must check for an empty result before parsing.
    HRSRC found = FindResourceA(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const unsigned char*>(LockResource(loaded));
    return std::vector<unsigned char>(data, data + SizeofResource(module_, found));
  }

 private:
  HMODULE module_ = nullptr;
};

// A reader over template bytes; a read past the end sets failed and gives zeros.
class TemplateReader {
 public:
  explicit TemplateReader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  unsigned Word() { return Read(2); }
  unsigned Dword() { return Read(4); }
  // Positions and sizes are signed 16-bit values, so the word 0xFFFF reads as -1 and not as 65535.
  int Short() { return static_cast<short>(Read(2)); }
  unsigned Byte() { return Read(1); }
  // A zero-terminated UTF-16 text (ASCII here), or an ordinal written as "#<number>".
  std::string TextOrOrdinal() {
    // The first word decides the form. 0xFFFF announces an ordinal in the next word, so FFFF 0080
    // becomes "#128". A zero means an empty text, which is also how a template says it has no menu
    // or no class of its own. Anything else is already the first character and is passed on to
    // TextFrom.
    const unsigned first = Word();
    if (first == 0xFFFF) {
      std::string ordinal = "#";
      ordinal += std::to_string(Word());
      return ordinal;
    }
    return TextFrom(first);
  }
  std::string Text() { return TextFrom(Word()); }
  // Rounds up to the next multiple of four, counted from the start of the template: 18 becomes 20,
  // and 20 stays.
  void AlignToDword() { offset_ = (offset_ + 3) & ~std::size_t{3}; }
  bool failed() const { return failed_; }
  bool AtEnd() const { return offset_ >= bytes_.size(); }

 private:
  // Assembles a little-endian value, so the bytes 34 12 give 0x1234. After a failed read the
  // offset stays at the end and later reads fail as well. The parser can therefore run on with
  // zeros and look at the failure once, when it is done.
  unsigned Read(std::size_t size) {
    if (offset_ + size > bytes_.size()) {
      failed_ = true;
      offset_ = bytes_.size();
      return 0;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= unsigned{bytes_[offset_ + i]} << (8 * i);
    offset_ += size;
    return value;
  }
  // Takes the first unit as an argument because TextOrOrdinal has already consumed it to choose
  // the form. A cut-off text ends too, since a failed read returns zero. Each unit is narrowed to
  // one byte, which keeps ASCII only.
  std::string TextFrom(unsigned unit) {
    std::string text;
    for (; unit != 0 && !failed_; unit = Word()) text += static_cast<char>(unit);
    return text;
  }
  // Held by reference, so the bytes must outlive the reader.
  const std::vector<unsigned char>& bytes_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

struct Item {
  unsigned id;
  std::string windowClass;  // "#128" button or "#130" static when written as ordinals
  DWORD style;
  int x, y, cx, cy;
  std::string text;
};

// Holds both template forms. The help ids, weight, italic flag and charset keep their zero
// defaults for a classic template, which does not store them. The item vectors run in parallel,
// entry i of each belonging to items[i], and itemCreationData records only the number of extra
// bytes.
struct Template {
  bool extended = false;
  DWORD style = 0, exStyle = 0, helpId = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string menu, windowClass, caption;
  unsigned pointSize = 0, weight = 0, italic = 0, charset = 0;
  std::string face;
  std::vector<Item> items;
  std::vector<DWORD> itemExStyles, itemHelpIds;
  std::vector<unsigned> itemCreationData;
};

// Reads the fields strictly in the order they are stored, since nothing but that order tells where
// the next one starts. The result is meaningful only when ok comes back true; a template cut short
// leaves zeros in its remaining fields.
Template Parse(const std::vector<unsigned char>& bytes, bool* ok) {
  TemplateReader in(bytes);
  Template parsed;
  // An extended template opens with the words 1 and 0xFFFF. A classic one opens directly with its
  // 32-bit style, so the same two words are then the halves of that style.
  const unsigned version = in.Word(), signature = in.Word();
  parsed.extended = version == 1 && signature == 0xFFFF;
  unsigned count;
  if (parsed.extended) {
    parsed.helpId = in.Dword();
    parsed.exStyle = in.Dword();
    parsed.style = in.Dword();
  } else {
    // Puts the style back together, low word first: 0x00C0 and 0x90C8 give 0x90C800C0, the style
    // of the status box.
    parsed.style = version | (signature << 16);
    parsed.exStyle = in.Dword();
  }
  count = in.Word();
  parsed.x = in.Short();
  parsed.y = in.Short();
  parsed.cx = in.Short();
  parsed.cy = in.Short();
  parsed.menu = in.TextOrOrdinal();
  parsed.windowClass = in.TextOrOrdinal();
  parsed.caption = in.Text();
  // The font fields exist only when the style has DS_SETFONT. Reading them without it would
  // swallow the start of the first item and shift everything after.
  if (parsed.style & DS_SETFONT) {
    parsed.pointSize = in.Word();
    if (parsed.extended) {
      parsed.weight = in.Word();
      parsed.italic = in.Byte();
      parsed.charset = in.Byte();
    }
    parsed.face = in.Text();
  }
  for (unsigned i = 0; i < count; ++i) {
    // Each item starts on a 4-byte boundary, but the texts before it can end on any even offset.
    in.AlignToDword();
    Item item = {};
    DWORD exStyle, helpId = 0;
    // The two forms store the styles in opposite order: extended style first in an extended
    // template, plain style first in a classic one.
    if (parsed.extended) {
      helpId = in.Dword();
      exStyle = in.Dword();
      item.style = in.Dword();
    } else {
      item.style = in.Dword();
      exStyle = in.Dword();
    }
    item.x = in.Short();
    item.y = in.Short();
    item.cx = in.Short();
    item.cy = in.Short();
    // The id takes four bytes in an extended template and two in a classic one.
    item.id = parsed.extended ? in.Dword() : in.Word();
    item.windowClass = in.TextOrOrdinal();
    item.text = in.TextOrOrdinal();
    // The creation data is skipped by its length so that the next item is found; only the length
    // is kept.
    const unsigned extra = in.Word();
    for (unsigned skip = 0; skip < extra; ++skip) in.Byte();
    parsed.items.push_back(item);
    parsed.itemExStyles.push_back(exStyle);
    parsed.itemHelpIds.push_back(helpId);
    parsed.itemCreationData.push_back(extra);
  }
  *ok = !in.failed();
  return parsed;
}

// A class written as a name or as the ordinal the resource compiler uses for it.
bool SameClass(const std::string& actual, const std::string& name) {
  const char* ordinal = _stricmp(name.c_str(), "button") == 0 ? "#128" : "#130";
  return actual == ordinal || _stricmp(actual.c_str(), name.c_str()) == 0;
}

// Items are compared in stored order, which also sets the tab order of the dialog. Extended style,
// help id and creation data are not part of the expected list, because every item must have them
// at zero.
void ExpectItems(const Template& parsed, const std::vector<Item>& expected) {
  // The sizes must match before the loop indexes both lists. A failure returns from this helper
  // only, and the calling test goes on.
  ASSERT_EQ(parsed.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Item& got = parsed.items[i];
    const Item& want = expected[i];
    const std::string where = "item " + std::to_string(i) + " (id " + std::to_string(want.id) + ")";
    EXPECT_EQ(got.id, want.id) << where;
    EXPECT_TRUE(SameClass(got.windowClass, want.windowClass)) << where << ": " << got.windowClass;
    EXPECT_EQ(got.style, want.style) << where;
    EXPECT_EQ(got.x, want.x) << where;
    EXPECT_EQ(got.y, want.y) << where;
    EXPECT_EQ(got.cx, want.cx) << where;
    EXPECT_EQ(got.cy, want.cy) << where;
    EXPECT_EQ(got.text, want.text) << where;
    EXPECT_EQ(parsed.itemExStyles[i], 0u) << where;
    EXPECT_EQ(parsed.itemHelpIds[i], 0u) << where;
    EXPECT_EQ(parsed.itemCreationData[i], 0u) << where;
  }
}

// The resource compiler adds these two bits to a control by default. Whole styles are compared, so
// the expected values must include them.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The updater image is loaded anew for each test and freed after it. A fatal failure in SetUp
// skips the test body, so the tests can rely on a loaded module.
class DialogResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(resources_.module(), nullptr) << TILV2_UPDATER_EXE; }
  UpdaterResources resources_;
};

TEST_F(DialogResourcesTest, StatusBoxIsTheClassicTemplateWithItsFiveItems) {
  const std::vector<unsigned char> bytes = resources_.Bytes(kStatusDialogTemplate, RT_DIALOG);
  ASSERT_FALSE(bytes.empty());
  bool ok = false;
  const Template parsed = Parse(bytes, &ok);
  // Checked before any field, so a truncated template is reported as such and not as a series of
  // wrong zeros.
  ASSERT_TRUE(ok) << "template cut short";
  EXPECT_FALSE(parsed.extended);
  EXPECT_EQ(parsed.style,
            DWORD{WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT});
  EXPECT_EQ(parsed.exStyle, 0u);
  EXPECT_EQ(parsed.x, 0);
  EXPECT_EQ(parsed.y, 0);
  EXPECT_EQ(parsed.cx, 288);
  EXPECT_EQ(parsed.cy, 95);
  EXPECT_EQ(parsed.menu, "");
  EXPECT_EQ(parsed.windowClass, "");
  EXPECT_EQ(parsed.caption, "Status");
  EXPECT_EQ(parsed.pointSize, 8u);
  EXPECT_EQ(parsed.face, "MS Sans Serif");
  ExpectItems(parsed,
              {
                  {1013, "static", SS_CENTER | WS_GROUP | kChild, 4, 3, 280, 16, ""},
                  {1014, "static", SS_CENTER | WS_GROUP | kChild, 4, 15, 280, 8, ""},
                  {1015, "static", SS_CENTER | WS_GROUP | kChild, 0, 38, 284, 16, ""},
                  {1016, "static", SS_LEFT | WS_GROUP | kChild, 58, 59, 171, 10, ""},
                  {2, "button", BS_PUSHBUTTON | WS_TABSTOP | kChild, 108, 75, 75, 15, "Cancel"},
              });
}

// Only the extended form can store the weight, italic flag and charset checked here; 400 is the
// normal weight and 1 the default charset. Unlike the status box, this style has no WS_VISIBLE.
// The static text comes last although its id is the lowest, because the list follows the stored
// order.
TEST_F(DialogResourcesTest, PromptIsTheExtendedTemplateWithItsThreeItems) {
  const std::vector<unsigned char> bytes =
      resources_.Bytes(MAKEINTRESOURCEA(kInsertDiscTemplate), RT_DIALOG);
  ASSERT_FALSE(bytes.empty());
  bool ok = false;
  const Template parsed = Parse(bytes, &ok);
  ASSERT_TRUE(ok) << "template cut short";
  EXPECT_TRUE(parsed.extended);
  EXPECT_EQ(parsed.style,
            DWORD{WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS});
  EXPECT_EQ(parsed.exStyle, 0u);
  EXPECT_EQ(parsed.helpId, 0u);
  EXPECT_EQ(parsed.x, 0);
  EXPECT_EQ(parsed.y, 0);
  EXPECT_EQ(parsed.cx, 309);
  EXPECT_EQ(parsed.cy, 61);
  EXPECT_EQ(parsed.menu, "");
  EXPECT_EQ(parsed.windowClass, "");
  EXPECT_EQ(parsed.caption, "");
  EXPECT_EQ(parsed.pointSize, 8u);
  EXPECT_EQ(parsed.weight, 400u);
  EXPECT_EQ(parsed.italic, 0u);
  EXPECT_EQ(parsed.charset, 1u);
  EXPECT_EQ(parsed.face, "MS Shell Dlg");
  ExpectItems(parsed,
              {
                  {1002, "button", BS_DEFPUSHBUTTON | WS_TABSTOP | kChild, 252, 7, 50, 14, "OK"},
                  {1003, "button", BS_PUSHBUTTON | WS_TABSTOP | kChild, 252, 24, 50, 14, "Cancel"},
                  {1001, "static", SS_LEFT | WS_GROUP | kChild, 16, 14, 227, 28, ""},
              });
}

#pragma pack(push, 1)
// Packing matters for the structures here: the header takes 6 bytes and each entry 14. With
// default alignment an entry would grow to 16 bytes, and every one after the first would be read
// from the wrong place.
struct GroupIconHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colorCount;
  BYTE reserved;
  WORD planes;
  WORD bitCount;
  DWORD bytesInRes;
  WORD id;
};
#pragma pack(pop)

TEST_F(DialogResourcesTest, IconGroupHoldsThreeSizesInSixteenAndTwoHundredFiftySixColours) {
  const std::vector<unsigned char> group =
      resources_.Bytes(MAKEINTRESOURCEA(kAppIconId), RT_GROUP_ICON);
  ASSERT_GE(group.size(), sizeof(GroupIconHeader));
  GroupIconHeader header;
  // The bytes are copied into the structure, so the buffer needs no particular alignment.
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.reserved, 0);
  EXPECT_EQ(header.type, 1);
  // Proves that the whole directory is present before the loop reads it. Six entries need 6 + 6 *
  // 14 = 90 bytes.
  ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupIconEntry));

  // A set merges duplicates, so the final check of header.count is what catches an entry listed
  // twice.
  std::set<std::pair<int, int>> found;  // (pixels, bits per pixel)
  for (unsigned i = 0; i < header.count; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    const std::string where = "entry " + std::to_string(i);
    EXPECT_EQ(entry.width, entry.height) << where;
    EXPECT_EQ(entry.planes, 1) << where;
    // The field is one byte and cannot hold 256, so an 8-bit image stores 0 there.
    EXPECT_EQ(entry.colorCount, entry.bitCount == 4 ? 16 : 0) << where;
    found.insert({entry.width, entry.bitCount});

    // The image itself: a bitmap of the size and depth the group promises, usable as an icon.
    const std::vector<unsigned char> image = resources_.Bytes(MAKEINTRESOURCEA(entry.id), RT_ICON);
    // The entry's id names a separate RT_ICON resource. A missing one comes back empty and fails
    // here, before its header is copied.
    ASSERT_EQ(image.size(), entry.bytesInRes) << where;
    BITMAPINFOHEADER bitmap;
    ASSERT_GE(image.size(), sizeof bitmap) << where;
    std::memcpy(&bitmap, image.data(), sizeof bitmap);
    EXPECT_EQ(bitmap.biSize, sizeof bitmap) << where;
    EXPECT_EQ(bitmap.biWidth, entry.width) << where;
    // The height in an icon's bitmap header counts the colour rows and the mask rows together, so
    // a 16-pixel icon says 32.
    EXPECT_EQ(bitmap.biHeight, 2 * entry.width) << where << ": colour bitmap and mask";
    EXPECT_EQ(bitmap.biBitCount, entry.bitCount) << where;
    EXPECT_EQ(bitmap.biCompression, static_cast<DWORD>(BI_RGB)) << where;
    // Four bytes for each colour: 64 bytes at 4 bits per pixel and 1024 at 8.
    const std::size_t palette = std::size_t{4} << bitmap.biBitCount;
    // Bitmap rows are padded to whole 32-bit units. At 16 pixels and 4 bits a colour row is 64
    // bits, or 8 bytes, while the one-bit mask row grows from 2 bytes to 4.
    const std::size_t colourRow = ((entry.width * bitmap.biBitCount + 31) / 32) * 4;
    const std::size_t maskRow = ((entry.width + 31) / 32) * 4;
    // For 16 pixels at 4 bits this gives 40 + 64 + 16 * (8 + 4) = 296 bytes, and for 48 pixels at
    // 8 bits 40 + 1024 + 48 * (48 + 8) = 3752.
    EXPECT_EQ(image.size(), sizeof bitmap + palette + entry.width * (colourRow + maskRow)) << where;
    // CreateIconFromResourceEx takes a pointer to non-const bytes, so it is given a copy.
    std::vector<unsigned char> copy = image;
    HICON icon = CreateIconFromResourceEx(copy.data(), static_cast<DWORD>(copy.size()), TRUE,
                                          0x00030000, entry.width, entry.width, 0);
    EXPECT_NE(icon, nullptr) << where;
    if (icon != nullptr) DestroyIcon(icon);
  }
  // The sizes found are compared as a whole, so a missing combination and an unexpected one both
  // fail.
  EXPECT_EQ(found,
            (std::set<std::pair<int, int>>{{16, 4}, {16, 8}, {32, 4}, {32, 8}, {48, 4}, {48, 8}}));
  EXPECT_EQ(header.count, 6);
}

// LoadIconA returns a shared icon that must not be destroyed. LoadImageA is called without
// LR_SHARED, so each icon it returns belongs to the test and is destroyed.
TEST_F(DialogResourcesTest, TheMainWindowClassCanLoadTheIcon) {
  EXPECT_NE(LoadIconA(resources_.module(), MAKEINTRESOURCEA(kAppIconId)), nullptr);
  for (int size : {16, 32, 48}) {
    HANDLE icon =
        LoadImageA(resources_.module(), MAKEINTRESOURCEA(kAppIconId), IMAGE_ICON, size, size, 0);
    EXPECT_NE(icon, nullptr) << size;
    if (icon != nullptr) DestroyIcon(static_cast<HICON>(icon));
  }
}

}  // namespace
