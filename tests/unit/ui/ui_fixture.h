// A fresh window-thread world for each test: the fake system, the connection state, the theme
// and the copy button's state as a new process has them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/timing.h"
#include "state/connection_state.h"
#include "tests/support/fake_win32.h"
#include "ui/clipboard.h"
#include "ui/theme.h"
#include "ui/view_state.h"
#include "ui/window.h"

namespace tessavo::ui {

using testing::DrawOp;
using testing::FakeWin32;
using testing::GdiKind;

// A stand-in for the monotonic clock that tests move by hand.
struct ManualClock {
  static inline FeedbackClock::time_point now{std::chrono::hours(1000)};
  static FeedbackClock::time_point read() { return now; }
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    saved_ = timing();
    // The repaint after a copy must not land in a later test's records.
    timing().copiedRepaint = std::chrono::hours(1);
    ManualClock::now = FeedbackClock::time_point(std::chrono::hours(1000));
    setFeedbackClockForTests(&ManualClock::read);
  }
  void TearDown() override {
    EXPECT_EQ(fake().faults(), std::vector<std::string>{});
    setFeedbackClockForTests(nullptr);
    timing() = saved_;
    resetConnectionState();
  }

  static FakeWin32& fake() { return FakeWin32::get(); }

  // The system, the connection state and the window thread's state as a new process has them.
  static void fresh() {
    fake().reset();
    resetConnectionState();
    mainWindow().store(0);
    setRepaintHandler(&repaintMainWindow);  // as the window installs it
    resetViewStateForTests();
    forgetCopyFailureForTests();
    currentDpi = 96;
    fontTitle = fontBody = fontSmall = fontMono = fontButton = 0;
  }

  std::vector<DrawOp> opsNamed(std::string_view name) const {
    std::vector<DrawOp> out;
    for (const auto& op : fake().drawOps()) {
      if (op.name == name) out.push_back(op);
    }
    return out;
  }

 private:
  Timing saved_;
};

inline win::LParam pointParam(std::int32_t x, std::int32_t y) {
  return static_cast<win::LParam>((static_cast<std::uint32_t>(y & 0xFFFF) << 16) |
                                  static_cast<std::uint32_t>(x & 0xFFFF));
}

}  // namespace tessavo::ui
