// The copy button's state between frames, shared by painting, input and the copy feedback. All of
// it lives on the window thread.
#pragma once

#include <chrono>

#include "win32/types.h"

namespace tessavo::ui {

// Monotonic, so changes of the wall clock neither stretch nor cut the "Copied" feedback.
using FeedbackClock = std::chrono::steady_clock;

// The copy button's rectangle in client pixels, as drawn by the latest frame; all 0 before.
extern win::Rect copyButtonRect;
// The pointer was over the copy button at the last mouse move in the client area.
extern bool copyHover;
// The left button went down on the copy button and has neither gone up nor left it since.
extern bool copyPressed;
// The system was asked for a WM_MOUSELEAVE, which has not come yet.
extern bool leaveTracked;
// The button reads "Copied" while the present is before this; the zero time until a copy.
extern FeedbackClock::time_point copiedUntil;

// The present moment on the feedback clock.
FeedbackClock::time_point feedbackNow();

// For tests: a stand-in for the clock (null restores it), and the state of a fresh process.
void setFeedbackClockForTests(FeedbackClock::time_point (*now)());
void resetViewStateForTests();

}  // namespace tessavo::ui
