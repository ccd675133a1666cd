/*
 * Checks the filled table's layout and its lookup; each test fills the global table itself, so
 * they can run alone or in either order.
 */
#include "core/edition_table.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(EditionTable, RowsSitInZeroedSlotsInGroupOrder) {
  FillEditionTable();
  EXPECT_STREQ(EditionTable[0][0], "52190");
  EXPECT_STREQ(EditionTable[0][6], "QPRA2296318");
  EXPECT_STREQ(EditionTable[1][0], "52347");
  EXPECT_STREQ(EditionTable[1][6], "QPRA5519082");
  // "HTY-6625" and its terminator take nine bytes, so the other 503 must be zero.
  for (char byte : std::string_view(EditionTable[1][4] + 9, kEditionSlotBytes - 9)) {
    EXPECT_EQ(byte, 0);
  }
}

TEST(EditionTable, CodesMatchWholeAndCaseSensitive) {
  FillEditionTable();
  // All fourteen codes are looked up, then near misses: other case, added blanks, a cut code and
  // an empty text.
  struct Case {
    const char* code;
    int group;
  } cases[] = {
      {"52190", 0},
      {"QP31170958DVD", 0},
      {"52190WZLNDDVD", 0},
      {"52190RBDVD", 0},
      {"HTY-6625DVD", 0},
      {"52190UJDVD", 0},
      {"QPRA2296318", 0},
      {"52347", 1},
      {"QP31170958", 1},
      {"52347WZLNDCD", 1},
      {"52347RBCD", 1},
      {"HTY-6625", 1},
      {"52347UJ", 1},
      {"QPRA5519082", 1},
      {"hty-6625", -1},
      {"52347 ", -1},
      {" 52347", -1},
      {"5234", -1},
      {"", -1},
      {"52190uj", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindEditionGroup(c.code), c.group) << '"' << c.code << '"';
}
