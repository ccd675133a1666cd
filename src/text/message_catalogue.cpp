// The catalogue's storage, its filling, and the choice of language column.
#include "text/message_catalogue.h"

// Static storage starts out zeroed, so every text reads as empty until FillCatalogue has run.
MessageCatalogue gCatalogue;

// Every entry of kCatalogueTexts must be non-null, as the copy reads through it unchecked. Running
// this again rewrites the same texts and leaves the selected language alone.
void FillCatalogue() {
  for (unsigned column = 0; column < kLanguageCount; ++column) {
    for (unsigned id = 0; id < kMessageCount; ++id) {
      const char16_t* text = kCatalogueTexts[column][id];
      // Slots lie column after column, and MessageText uses the same formula. German (7) with
      // MsgCancel (3) lands in slot 7 * 18 + 3 = 129.
      char16_t* slot = gCatalogue.texts[column * kMessageCount + id];
      unsigned unit = 0;
      // Stops at the text's end or after 1023 units, so the terminator written next stays inside
      // the slot even for an overlong text.
      for (; unit + 1 < kTextSlotUnits && text[unit] != 0; ++unit) slot[unit] = text[unit];
      slot[unit] = 0;
    }
  }
}

// A Windows language identifier keeps the primary language in its low 10 bits and the sublanguage
// in the 6 above. 0x0816 splits into primary 0x16 and sub 2, which picks Portuguese of Portugal;
// 0x0416 has sub 1 and picks Brazil.
LanguageChoice ChooseLanguage(unsigned short languageId) {
  const unsigned primary = languageId & 0x3FFu;
  const unsigned sub = languageId >> 10;
  switch (primary) {
    case 0x09:
      return {sub == 2 ? kColumnEnglishUk : kColumnEnglishUs, kDefaultCharset};
    case 0x16:
      return {sub == 2 ? kColumnPortuguesePortugal : kColumnPortugueseBrazil, kDefaultCharset};
    case 0x04:
      return {sub == 2 ? kColumnChineseSimplified : kColumnChineseTraditional, kChineseBig5Charset};
    case 0x05:
      return {kColumnCzech, kDefaultCharset};
    case 0x06:
      return {kColumnDanish, kDefaultCharset};
    case 0x13:
      return {kColumnDutch, kDefaultCharset};
    case 0x0B:
      return {kColumnFinnish, kDefaultCharset};
    case 0x0C:
      return {kColumnFrench, kDefaultCharset};
    case 0x07:
      return {kColumnGerman, kDefaultCharset};
    case 0x0E:
      return {kColumnHungarian, kDefaultCharset};
    case 0x10:
      return {kColumnItalian, kDefaultCharset};
    case 0x11:
      return {kColumnJapanese, kShiftJisCharset};
    case 0x12:
      return {kColumnKorean, kJohabCharset};
    case 0x14:
      return {kColumnNorwegian, kDefaultCharset};
    case 0x15:
      return {kColumnPolish, kDefaultCharset};
    case 0x0A:
      return {kColumnSpanish, kDefaultCharset};
    case 0x1D:
      return {kColumnSwedish, kDefaultCharset};
    case 0x1E:
      return {kColumnThai, kThaiCharset};
    default:
      // A language without a column, such as 0x0419, gets US English.
      return {kColumnEnglishUs, kDefaultCharset};
  }
}

// Call this before CreateMessageFont, which reads the charset once, at the moment it creates the
// font.
void SelectLanguageFor(unsigned short languageId) {
  const LanguageChoice choice = ChooseLanguage(languageId);
  gCatalogue.languageIndex = choice.column;
  // Only the four scripts with their own character set change it; every other language keeps
  // whatever the catalogue holds (the default from construction).
  if (choice.charset != kDefaultCharset) gCatalogue.charset = choice.charset;
}

// The id is not checked and must be below kMessageCount, or the index runs into the next column.
// The last valid slot is 20 * 18 + 17 = 377. A pointer obtained earlier keeps its text when
// another language is selected.
const char16_t* MessageText(MessageId id) {
  return gCatalogue.texts[gCatalogue.languageIndex * kMessageCount + id];
}
