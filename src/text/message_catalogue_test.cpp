/*
 * Checks how a language identifier picks a column and a character set, and how texts are then read
 * from the chosen column. The mapping test calls ChooseLanguage, which touches no shared state.
 * The other tests work through the global gCatalogue, so they end with US English selected, and
 * the one that changes the charset puts the default back. Texts can be read only after
 * FillCatalogue has copied them into their slots.
 */
#include "text/message_catalogue.h"

#include <gtest/gtest.h>

#include <string>

TEST(ChooseLanguage, MapsLanguageIdentifiersToColumnsAndCharsets) {
  // Expected columns are plain numbers, so renumbering LanguageColumn fails here. The cases
  // include sublanguages that fall back to a shared column, such as 0x0C09 to US English, and
  // identifiers with no column, such as 0x0419 and 0xFFFF.
  struct Case {
    unsigned short languageId;
    unsigned short column;
    int charset;
  } cases[] = {
      {0x0409, 0, 1},    {0x0809, 20, 1},   {0x0C09, 0, 1},  {0x0804, 15, 136}, {0x0404, 19, 136},
      {0x0C04, 19, 136}, {0x1004, 19, 136}, {0x0416, 1, 1},  {0x0816, 14, 1},   {0x0411, 10, 128},
      {0x0412, 11, 130}, {0x041E, 18, 222}, {0x0414, 12, 1}, {0x0814, 12, 1},   {0x080A, 16, 1},
      {0x0C0A, 16, 1},   {0x0419, 0, 1},    {0x0408, 0, 1},  {0x040D, 0, 1},    {0x0405, 2, 1},
      {0x0406, 3, 1},    {0x0413, 4, 1},    {0x040B, 5, 1},  {0x040C, 6, 1},    {0x0407, 7, 1},
      {0x0807, 7, 1},    {0x040E, 8, 1},    {0x0410, 9, 1},  {0x0415, 13, 1},   {0x041D, 17, 1},
      {0x0000, 0, 1},    {0xFFFF, 0, 1},
  };
  for (const Case& c : cases) {
    const LanguageChoice choice = ChooseLanguage(c.languageId);
    EXPECT_EQ(choice.column, c.column) << std::hex << c.languageId;
    EXPECT_EQ(choice.charset, c.charset) << std::hex << c.languageId;
  }
}

TEST(SelectLanguageFor, LeavesTheCharsetAloneForDefaultCharsetLanguages) {
  // Starts from a known charset, since the selection that follows is expected to leave it
  // unchanged.
  gCatalogue.charset = kDefaultCharset;
  SelectLanguageFor(0x0407);
  EXPECT_EQ(gCatalogue.languageIndex, kColumnGerman);
  EXPECT_EQ(gCatalogue.charset, kDefaultCharset);
  SelectLanguageFor(0x0411);
  EXPECT_EQ(gCatalogue.languageIndex, kColumnJapanese);
  EXPECT_EQ(gCatalogue.charset, kShiftJisCharset);
  SelectLanguageFor(0x0409);
  EXPECT_EQ(gCatalogue.languageIndex, kColumnEnglishUs);
  EXPECT_EQ(gCatalogue.charset, kShiftJisCharset);  // only the four scripts set it
  gCatalogue.charset = kDefaultCharset;
}

TEST(MessageCatalogue, TextsComeFromTheSelectedColumnWithoutCopying) {
  FillCatalogue();
  SelectLanguageFor(0x0409);
  const std::u16string lowDisk = MessageText(MsgLowDiskSpace);
  EXPECT_EQ(lowDisk.size(), 129u);
  EXPECT_EQ(MessageText(MsgOk), std::u16string(u"OK"));
  // Both sides are plain pointers, so this compares addresses and proves that repeated calls
  // return the same storage. The comparisons with a std::u16string compare contents.
  EXPECT_EQ(MessageText(MsgTitle), MessageText(MsgTitle));
  EXPECT_EQ(MessageText(MsgTitle), gCatalogue.texts[MsgTitle]);
  SelectLanguageFor(0x0809);
  EXPECT_EQ(MessageText(MsgOk), std::u16string(u"Ok"));
  // Column 20 is UK English, so the text must sit in slot 20 * 18 + 17 = 377, the last one.
  EXPECT_EQ(MessageText(MsgCopyFailed), gCatalogue.texts[20 * kMessageCount + MsgCopyFailed]);
  SelectLanguageFor(0x0407);
  EXPECT_EQ(MessageText(MsgCancel), std::u16string(u"Abbrechen"));
  SelectLanguageFor(0x0409);
}
