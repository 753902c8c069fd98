/*
 * Holds the copy button's state between frames and the clock for its feedback: feedbackNow returns
 * the installed test clock when there is one, otherwise the steady clock.
 */
#include "ui/view_state.h"

namespace tessavo::ui {

win::Rect copyButtonRect;
bool copyHover = false;
bool copyPressed = false;
bool leaveTracked = false;
FeedbackClock::time_point copiedUntil{};

namespace {
FeedbackClock::time_point (*clockOverride)() = nullptr;
}

FeedbackClock::time_point feedbackNow() {
  return clockOverride != nullptr ? clockOverride() : FeedbackClock::now();
}

void setFeedbackClockForTests(FeedbackClock::time_point (*now)()) {
  clockOverride = now;
}

void resetViewStateForTests() {
  copyButtonRect = {};
  copyHover = false;
  copyPressed = false;
  leaveTracked = false;
  copiedUntil = {};
}

}  // namespace tessavo::ui
