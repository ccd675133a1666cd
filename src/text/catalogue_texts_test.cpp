// Checks the built-in catalogue texts: the fixed English and button texts, the slot limits, that
// every other column is really translated, and that every column fits its Windows code page.
#include "text/catalogue_texts.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Bytes into which a text is narrowed for display, terminator included.
constexpr std::size_t kNarrowBufferBytes = 2048;

// clang-format off
constexpr std::u16string_view kEnglishTexts[kMessageCount] = {
    u"The Tilv 2 Updater",
    u"Applying Update",
    u"Reverting to original installation",
    u"Cancel",
    u"OK",
    u"The Tilv 2 is already up to date.",
    u"There is not enough free hard drive space to complete installation of the Update. At least 200MB of hard drive space is required.",
    u"The Tilv 2 is not installed or improperly installed on your machine. Please install or reinstall The Tilv 2.",
    u"The installation of The Tilv 2 Update is successful.",
    u"You will need to be logged in with an Administrator account to run The Tilv 2 Update.",
    u"Error during update installation.",
    u"Before continuing the update wizard, please make sure that The Tilv 2 is not running.",
    u"Before continuing the update wizard, please make sure that The Tilv 2 Kemplo is not running.",
    u"Incorrect Patch Version. Please download and install the DVD version of the patch.",
    u"Incorrect Patch Version. Please download and install the CD version of the patch.",
    u"Please insert The Tilv 2 CD 4 to continue.",
    u"Please insert The Tilv 2 DVD to continue.",
    u"Unable to copy from disc.",
};
// clang-format on

struct ColumnFacts {
  // Repeats the row's own position, so the button test can prove that row i really describes
  // column i.
  LanguageColumn column;
  std::u16string_view ok;
  std::u16string_view cancel;
  const char* codePage;  // iconv name of the language's Windows ANSI code page
};

// Rows must stand in LanguageColumn order, because ButtonTextsOfEveryColumn indexes this table by
// column number. The code page test instead walks the rows and takes the column from each one. A
// language added to the catalogue needs a row here with its two button texts and its code page.
constexpr ColumnFacts kColumns[kLanguageCount] = {
    {kColumnEnglishUs, u"OK", u"Cancel", "CP1252"},
    {kColumnPortugueseBrazil, u"OK", u"Cancelar", "CP1252"},
    {kColumnCzech, u"OK", u"Storno", "CP1250"},
    {kColumnDanish, u"OK", u"Annullér", "CP1252"},
    {kColumnDutch, u"OK", u"Annuleren", "CP1252"},
    {kColumnFinnish, u"OK", u"Peruuta", "CP1252"},
    {kColumnFrench, u"OK", u"Annuler", "CP1252"},
    {kColumnGerman, u"OK", u"Abbrechen", "CP1252"},
    {kColumnHungarian, u"Rendben", u"Mégsem", "CP1250"},
    {kColumnItalian, u"OK", u"Annulla", "CP1252"},
    {kColumnJapanese, u"Ok", u"キャンセル", "CP932"},
    {kColumnKorean, u"확인", u"취소", "CP949"},
    {kColumnNorwegian, u"OK", u"Avbryt", "CP1252"},
    {kColumnPolish, u"OK", u"Anuluj", "CP1250"},
    {kColumnPortuguesePortugal, u"OK", u"Cancelar", "CP1252"},
    {kColumnChineseSimplified, u"确定", u"取消", "CP936"},
    {kColumnSpanish, u"OK", u"Cancelar", "CP1252"},
    {kColumnSwedish, u"OK", u"Avbryt", "CP1252"},
    {kColumnThai, u"ตกลง", u"ยกเลิก", "CP874"},
    {kColumnChineseTraditional, u"確定", u"取消", "CP950"},
    {kColumnEnglishUk, u"Ok", u"Cancel", "CP1252"},
};

// Names that every column keeps as they are wherever the English text uses them.
constexpr std::u16string_view kUntranslatedNames[] = {u"The Tilv 2", u"Kemplo", u"200MB"};

// A null entry becomes an empty view, because building a view from a null pointer is undefined.
// Comparisons against expected texts then fail normally instead of crashing the test run.
std::u16string_view Text(std::size_t column, std::size_t id) {
  const char16_t* text = kCatalogueTexts[column][id];
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// Gives a failure inside the nested loops its coordinates, for example "column 7, message 3" for
// the German cancel text.
std::string Where(std::size_t column, std::size_t id) {
  return "column " + std::to_string(column) + ", message " + std::to_string(id);
}

// Covers the C0 controls, tab and line feed among them, then DEL with the C1 controls (0x7F to
// 0x9F), and the Unicode line and paragraph separators. A no-break space, 0xA0, lies just past the
// range and is accepted.
bool IsControlOrLineBreak(char16_t unit) {
  return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
}

// Writes each unit low byte first whatever the host's byte order, so the result matches the
// "UTF-16LE" name given to iconv. No byte order mark is added. For example ő, U+0151, becomes the
// bytes 51 01.
std::string Utf16LeBytes(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Converts with iconv, without transliteration; nothing when a character has no exact mapping.
std::optional<std::string> Convert(const char* from, const char* to, const std::string& input) {
  // iconv_open takes the target encoding first, the reverse of this function's parameter order.
  iconv_t cd = iconv_open(to, from);
  // An encoding that iconv does not know gives the same empty result as a text that cannot be
  // converted.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // iconv wants a pointer to non-const input, so it works on a copy and the caller's string stays
  // untouched.
  std::string inputCopy = input;
  // Four output bytes for each input byte, plus 16, leave ample room for these encodings. A buffer
  // that ran short would make iconv stop early and look like a failed conversion.
  std::string output(input.size() * 4 + 16, '\0');
  char* in = inputCopy.data();
  std::size_t inLeft = inputCopy.size();
  char* out = output.data();
  std::size_t outLeft = output.size();
  // iconv moves both pointers and lowers both counters as it goes. It returns the number of
  // inexact conversions, or the largest size_t value on an error, so testing for 0 refuses both
  // cases.
  std::size_t irreversible = iconv(cd, &in, &inLeft, &out, &outLeft);
  // The second iconv call, with null input, flushes any closing bytes of a stateful encoding into
  // the output. It has to come before the descriptor is closed and before outLeft is used to work
  // out the length.
  bool exact = irreversible == 0 && inLeft == 0 &&
               iconv(cd, nullptr, nullptr, &out, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!exact) return std::nullopt;
  // What iconv left unused is cut off. "OK" is 4 bytes of UTF-16LE, so the buffer has 32 bytes, 30
  // remain and the narrow result is 2 bytes long.
  output.resize(output.size() - outLeft);
  return output;
}

// Both English columns are compared with the same table. The UK column differs in a single text,
// its button reading "Ok" where the US one reads "OK".
TEST(CatalogueTexts, EnglishColumnsHoldTheFixedTexts) {
  for (std::size_t id = 0; id < kMessageCount; ++id) {
    EXPECT_EQ(Text(kColumnEnglishUs, id), kEnglishTexts[id]) << "message " << id;
    EXPECT_EQ(Text(kColumnEnglishUk, id), id == MsgOk ? u"Ok" : kEnglishTexts[id])
        << "message " << id;
  }
}

TEST(CatalogueTexts, ButtonTextsOfEveryColumn) {
  for (std::size_t column = 0; column < kLanguageCount; ++column) {
    const ColumnFacts& facts = kColumns[column];
    // A row out of order ends the test here, since the comparisons after it would check one
    // language against another's texts.
    ASSERT_EQ(facts.column, column);
    EXPECT_EQ(Text(column, MsgOk), facts.ok) << "column " << column;
    EXPECT_EQ(Text(column, MsgCancel), facts.cancel) << "column " << column;
  }
}

TEST(CatalogueTexts, EveryTextFitsItsSlotWithoutControlCharacters) {
  for (std::size_t column = 0; column < kLanguageCount; ++column) {
    for (std::size_t id = 0; id < kMessageCount; ++id) {
      SCOPED_TRACE(Where(column, id));
      // Text turns null into an empty view, so the pointer itself is checked first to tell a
      // missing entry from an empty text.
      ASSERT_NE(kCatalogueTexts[column][id], nullptr);
      std::u16string_view text = Text(column, id);
      EXPECT_FALSE(text.empty());
      // Strictly less, because the slot also holds the terminator: 1023 units is the longest text
      // that fits. FillCatalogue would cut a longer one without reporting it.
      EXPECT_LT(text.size(), kTextSlotUnits);
      for (char16_t unit : text) {
        EXPECT_FALSE(IsControlOrLineBreak(unit)) << "unit " << static_cast<unsigned>(unit);
      }
    }
  }
}

// The two English columns are the first and the last, so the range from 1 to 19 covers exactly the
// other languages. A new column must keep that arrangement or this loop misses it.
TEST(CatalogueTexts, TranslatedColumnsAreRealTranslations) {
  for (std::size_t column = kColumnPortugueseBrazil; column <= kColumnChineseTraditional;
       ++column) {
    for (std::size_t id = 0; id < kMessageCount; ++id) {
      SCOPED_TRACE(Where(column, id));
      std::u16string_view text = Text(column, id);
      // Button texts are exempt because many languages use "OK" just as English does.
      // ButtonTextsOfEveryColumn pins their exact wording instead.
      if (id != MsgOk && id != MsgCancel) {
        EXPECT_NE(text, kEnglishTexts[id]);
      }
      for (std::u16string_view name : kUntranslatedNames) {
        // A name is required only where the English message has it. Message 12 needs both "The
        // Tilv 2" and "Kemplo", while message 6 needs only "200MB".
        if (kEnglishTexts[id].find(name) != std::u16string_view::npos) {
          EXPECT_NE(text.find(name), std::u16string_view::npos) << "lost a name";
        }
      }
      // Distinct messages stay distinct: catches a row pasted into the wrong slot.
      for (std::size_t other = id + 1; other < kMessageCount; ++other) {
        // Starting at id + 1 compares each pair once, which makes 153 comparisons for the 18
        // messages of a column.
        EXPECT_NE(text, Text(column, other)) << "same as message " << other;
      }
    }
  }
}

// Convert also gives nothing for an encoding iconv does not know, so the rejections at the start
// prove little alone. The loop after them converts real texts through the same four code pages and
// would fail if one were unavailable.
TEST(CatalogueTexts, EveryColumnConvertsExactlyToItsCodePage) {
  // The check itself must reject characters a code page lacks.
  EXPECT_FALSE(Convert("UTF-16LE", "CP1252", Utf16LeBytes(u"ő")));
  EXPECT_FALSE(Convert("UTF-16LE", "CP1250", Utf16LeBytes(u"ก")));
  EXPECT_FALSE(Convert("UTF-16LE", "CP932", Utf16LeBytes(u"확")));
  EXPECT_FALSE(Convert("UTF-16LE", "CP874", Utf16LeBytes(u"é")));

  for (const ColumnFacts& facts : kColumns) {
    for (std::size_t id = 0; id < kMessageCount; ++id) {
      SCOPED_TRACE(Where(facts.column, id) + ", " + facts.codePage);
      std::string wide = Utf16LeBytes(Text(facts.column, id));
      std::optional<std::string> narrow = Convert("UTF-16LE", facts.codePage, wide);
      ASSERT_TRUE(narrow.has_value());
      // The added byte is the terminator, so a narrowed text may take at most 2047 bytes.
      EXPECT_LE(narrow->size() + 1, kNarrowBufferBytes);
      // Converting back must give the same bytes, which catches a character that maps to the code
      // page but returns as a different one.
      EXPECT_EQ(Convert(facts.codePage, "UTF-16LE", *narrow), wide);
    }
  }
}

}  // namespace
