// The built-in texts of the message catalogue: 21 language columns of 18 messages each.
#pragma once

#include <cstddef>

inline constexpr std::size_t kLanguageCount = 21;
inline constexpr std::size_t kMessageCount = 18;
inline constexpr std::size_t kTextSlotUnits = 1024;

// Message ids: the slot of a text within its language column.
enum MessageId : unsigned short {
  MsgTitle = 0,
  MsgApplying = 1,
  MsgReverting = 2,
  MsgCancel = 3,
  MsgOk = 4,
  MsgUpToDate = 5,
  MsgLowDiskSpace = 6,
  MsgNotInstalled = 7,
  MsgSuccess = 8,
  MsgNeedAdmin = 9,
  MsgUpdateError = 10,
  MsgGameRunning = 11,
  MsgCompanionRunning = 12,
  MsgWrongPatchDvd = 13,
  MsgWrongPatchCd = 14,
  MsgInsertCd4 = 15,
  MsgInsertDvd = 16,
  MsgCopyFailed = 17,
};

// Language columns, in catalogue order.
enum LanguageColumn : unsigned short {
  kColumnEnglishUs = 0,
  kColumnPortugueseBrazil = 1,
  kColumnCzech = 2,
  kColumnDanish = 3,
  kColumnDutch = 4,
  kColumnFinnish = 5,
  kColumnFrench = 6,
  kColumnGerman = 7,
  kColumnHungarian = 8,
  kColumnItalian = 9,
  kColumnJapanese = 10,
  kColumnKorean = 11,
  kColumnNorwegian = 12,
  kColumnPolish = 13,
  kColumnPortuguesePortugal = 14,
  kColumnChineseSimplified = 15,
  kColumnSpanish = 16,
  kColumnSwedish = 17,
  kColumnThai = 18,
  kColumnChineseTraditional = 19,
  kColumnEnglishUk = 20,
};

// kCatalogueTexts[column][id]: zero-terminated UTF-16 text, at most kTextSlotUnits - 1 units.
extern const char16_t* const kCatalogueTexts[kLanguageCount][kMessageCount];
