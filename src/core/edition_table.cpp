// The edition table: which registry region codes belong to the DVD and to the CD edition.
#include "core/edition_table.h"

#include <cstring>

// All zero until FillEditionTable runs; before that no listed code is found.
char EditionTable[kEditionGroupCount][kEditionRowCount][kEditionSlotBytes];

namespace {

// The position alone decides the edition: "QPRA2296318" is a DVD code without the suffix. Each
// group needs all seven codes, as a missing one would be a null pointer passed to strcpy.
constexpr const char* kEditionCodes[kEditionGroupCount][kEditionRowCount] = {
    {"52190", "QP31170958DVD", "52190WZLNDDVD", "52190RBDVD", "HTY-6625DVD", "52190UJDVD",
     "QPRA2296318"},
    {"52347", "QP31170958", "52347WZLNDCD", "52347RBCD", "HTY-6625", "52347UJ", "QPRA5519082"},
};

}  // namespace

void FillEditionTable() {
  for (std::size_t group = 0; group < kEditionGroupCount; ++group) {
    for (std::size_t row = 0; row < kEditionRowCount; ++row) {
      std::memset(EditionTable[group][row], 0, kEditionSlotBytes);
      std::strcpy(EditionTable[group][row], kEditionCodes[group][row]);
    }
  }
}

int FindEditionGroup(const char* code) {
  for (std::size_t group = 0; group < kEditionGroupCount; ++group) {
    for (std::size_t row = 0; row < kEditionRowCount; ++row) {
      // "52347UJ" passes all of group 0 and stops at group 1, row 5, giving 1.
      if (std::strcmp(code, EditionTable[group][row]) == 0) return static_cast<int>(group);
    }
  }
  return -1;
}
