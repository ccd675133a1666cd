// Windows-side tests of the font height, ANSI conversion and the bounded conversion.
#include "text/message_font.h"

#include <gtest/gtest.h>

#include <string>

// The three resolutions cover rounding up (10.67 to 11), rounding down (13.33 to 13) and an exact
// result (16).
TEST(MessageFont, HeightIsEightPointsAtTheScreenResolution) {
  EXPECT_EQ(MessageFontHeight(96), 11);
  EXPECT_EQ(MessageFontHeight(120), 13);
  EXPECT_EQ(MessageFontHeight(144), 16);
}

// GetObjectA hands back the attributes the font was requested with, so the face name is the one
// asked for, whatever font GDI maps it to. The charset is set first because CreateMessageFont
// reads it, and is put back for later tests.
TEST(MessageFont, IsCreatedInTheCatalogueCharset) {
  gCatalogue.charset = kShiftJisCharset;
  CreateMessageFont();
  ASSERT_NE(MessageFont(), nullptr);
  LOGFONTA font;
  ASSERT_EQ(GetObjectA(MessageFont(), sizeof font, &font), static_cast<int>(sizeof font));
  EXPECT_EQ(font.lfCharSet, kShiftJisCharset);
  EXPECT_LT(font.lfHeight, 0);
  EXPECT_STREQ(font.lfFaceName, "MS Shell Dlg");
  gCatalogue.charset = kDefaultCharset;
}

TEST(NarrowText, ConvertsWholeTextsAndReportsTooSmallBuffers) {
  FillCatalogue();
  SelectLanguageFor(0x0409);
  char buffer[2048];
  // The English text is 129 ASCII characters, one byte each, and the terminator makes 130.
  EXPECT_EQ(NarrowText(MessageText(MsgLowDiskSpace), buffer, sizeof buffer), 130);
  EXPECT_EQ(std::string(buffer).size(), 129u);
  char small[8];
  EXPECT_EQ(NarrowText(MessageText(MsgLowDiskSpace), small, sizeof small), 0);
}

TEST(NarrowTextCut, AlwaysLeavesATerminatedTextThatFits) {
  std::u16string longText(5000, u'x');
  char buffer[2048];
  // The first conversion fails, then seven cuts bring 5000 units down to 1961, which fit in 2047
  // bytes.
  const int written = NarrowTextCut(longText.c_str(), buffer, sizeof buffer);
  ASSERT_GT(written, 1);
  ASSERT_LE(written, 2048);
  EXPECT_EQ(std::string(buffer).size(), static_cast<std::size_t>(written - 1));
  EXPECT_EQ(std::string(buffer), std::string(written - 1, 'x'));

  // A surrogate pair is never split at the cut.
  std::u16string pairs;
  // These pairs make 6000 units. What an emoji turns into depends on the system's ANSI code page,
  // so only the bounds and the final terminator are checked, not the content.
  for (int i = 0; i < 3000; ++i) pairs += u"\U0001F600";
  char out[64];
  const int cut = NarrowTextCut(pairs.c_str(), out, sizeof out);
  ASSERT_GE(cut, 1);
  EXPECT_LE(cut, 64);
  EXPECT_EQ(out[cut - 1], '\0');

  char fits[16];
  // A text that fits takes the direct path: five letters and the terminator.
  EXPECT_EQ(NarrowTextCut(u"short", fits, sizeof fits), 6);
  EXPECT_STREQ(fits, "short");
}
