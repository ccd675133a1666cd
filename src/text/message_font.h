// The Windows side of the catalogue: the user's language, the catalogue font, ANSI conversion.
#pragma once

#include <windows.h>

#include "text/message_catalogue.h"

// Sets the language column (and, for four scripts, the character set) from GetUserDefaultLangID.
void SelectLanguage();

// The font height for a screen resolution: 8 points, MulDiv(8, dpi, 72).
int MessageFontHeight(int dotsPerInch);

// Creates the 8-point "MS Shell Dlg" catalogue font in the catalogue's character set.
void CreateMessageFont();

HFONT MessageFont();

// Converts a UTF-16 text to the system's ANSI code page: one WideCharToMultiByte call. Returns
// the bytes written with the terminator, or 0 when the conversion fails.
int NarrowText(const char16_t* text, char* buffer, int capacity);

// Like NarrowText, but a text whose ANSI form does not fit is cut at a character boundary so
// that the buffer always holds a terminated text. Returns the bytes written with the terminator.
int NarrowTextCut(const char16_t* text, char* buffer, int capacity);
