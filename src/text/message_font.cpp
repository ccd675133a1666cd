// Language selection from the system, the catalogue font and conversion for display.
#include "text/message_font.h"

void SelectLanguage() { SelectLanguageFor(GetUserDefaultLangID()); }

// MulDiv rounds to the nearest whole number instead of cutting off: at 96 dots per inch, 768 / 72
// = 10.67 gives 11.
int MessageFontHeight(int dotsPerInch) { return MulDiv(8, dotsPerInch, 72); }

void CreateMessageFont() {
  // The screen's device context is borrowed only to read its vertical resolution, and must be
  // released again.
  HDC screen = GetDC(nullptr);
  const int height = MessageFontHeight(GetDeviceCaps(screen, LOGPIXELSY));
  ReleaseDC(nullptr, screen);
  // A negative height asks GDI for the character height without internal leading; a positive one
  // would mean the whole cell. The language has to be selected beforehand so that the charset is
  // right.
  gCatalogue.font = CreateFontA(-height, 0, 0, 0, 0, 0, 0, 0,
                                static_cast<DWORD>(gCatalogue.charset), 0, 0, 0, 0, "MS Shell Dlg");
}

// Null until CreateMessageFont has run.
HFONT MessageFont() { return static_cast<HFONT>(gCatalogue.font); }

int NarrowText(const char16_t* text, char* buffer, int capacity) {
  // A length of -1 makes the call convert up to and including the terminator, and count it.
  return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text), -1, buffer,
                             capacity, nullptr, nullptr);
}

int NarrowTextCut(const char16_t* text, char* buffer, int capacity) {
  // With a capacity of 0 the Windows call would report the size needed and write nothing.
  if (capacity <= 0) return 0;
  int written = NarrowText(text, buffer, capacity);
  if (written > 0) return written;
  // Too long: convert ever shorter prefixes (never splitting a surrogate pair) until one fits.
  int units = 0;
  while (text[units] != 0) ++units;
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
  while (units > 0) {
    // Dropping an eighth each time takes 5000 units to 4375, 3828 and so on. One unit becomes
    // zero, so the loop ends.
    units = units * 7 / 8;
    // wide[units] is the first unit left out. If it is a low surrogate, its high half is the last
    // one kept and goes too.
    if (units > 0 && wide[units] >= 0xDC00 && wide[units] <= 0xDFFF) --units;
    written = WideCharToMultiByte(CP_ACP, 0, wide, units, buffer, capacity - 1, nullptr, nullptr);
    if (written > 0) {
      buffer[written] = '\0';
      return written + 1;
    }
  }
  buffer[0] = '\0';
  return 1;
}
