// The message catalogue: every text the updater shows, in the language chosen for the run.
#pragma once

#include "text/catalogue_texts.h"

// GDI character sets that the catalogue font can take.
inline constexpr int kDefaultCharset = 1;
inline constexpr int kShiftJisCharset = 128;
inline constexpr int kJohabCharset = 130;
inline constexpr int kChineseBig5Charset = 136;
inline constexpr int kThaiCharset = 222;

struct MessageCatalogue {
  char16_t texts[kLanguageCount * kMessageCount][kTextSlotUnits] = {};
  unsigned short languageIndex = 0;
  void* font = nullptr;  // the GDI font handle, created once and never deleted
  int charset = kDefaultCharset;
};

extern MessageCatalogue gCatalogue;

// The column and character set for a user default language identifier.
struct LanguageChoice {
  unsigned short column;
  int charset;
};
LanguageChoice ChooseLanguage(unsigned short languageId);

// Copies the 378 built-in texts into their slots.
void FillCatalogue();

// Sets languageIndex and charset from a language identifier (SelectLanguage passes the user's).
void SelectLanguageFor(unsigned short languageId);

// The selected language's text of a message, not copied; valid for the rest of the process.
const char16_t* MessageText(MessageId id);
