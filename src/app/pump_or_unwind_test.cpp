// Windows-side tests of PumpOrUnwind: a quit message unwinds to the cancel point with its code.
#include "app/pump_or_unwind.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "core/cancel_point.h"

namespace {

void Drain() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(PumpOrUnwind, ReturnsWhenNoQuitMessageIsQueued) {
  Drain();
  EXPECT_NO_THROW(PumpOrUnwind());
}

TEST(PumpOrUnwind, UnwindsOnQuitCarryingItsCode) {
  struct Case {
    int quitCode;
    int carried;
  } cases[] = {{0, -1}, {5, 5}, {-1, -1}};
  for (const Case& c : cases) {
    Drain();
    PostQuitMessage(c.quitCode);
    try {
      PumpOrUnwind();
      ADD_FAILURE() << "no unwind for quit code " << c.quitCode;
    } catch (const CancelPointUnwind& unwind) {
      EXPECT_EQ(unwind.value, c.carried);
    }
  }
}

}  // namespace
