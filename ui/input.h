// Pointer and keyboard input: the copy button's hover and press, the pointer's shape, and the
// two ways to copy (a click on the button, Ctrl+C). Window thread only.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace tessavo::ui {

struct ClientPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The pointer position a mouse message carries: two signed 16-bit halves, so positions left of
// or above the client area (seen while the pointer is captured) come out negative.
ClientPoint pointFromLParam(win::LParam lParam);
// Left and top edges belong to the rectangle, right and bottom ones do not.
bool contains(const win::Rect& r, ClientPoint p);

win::LResult onMouseMove(win::Handle window, win::LParam lParam);
win::LResult onLButtonDown(win::Handle window, win::LParam lParam);
win::LResult onLButtonUp(win::Handle window, win::LParam lParam);
win::LResult onSetCursor(win::Handle window, win::WParam wParam, win::LParam lParam);
win::LResult onKeyDown(win::Handle window, win::WParam wParam);
// The pointer left the client area: the button loses its hover look.
win::LResult onMouseLeave(win::Handle window);
// Another window took the capture (or it was released): a held press is cancelled.
win::LResult onCaptureChanged(win::Handle window);

// Shows the hand over the copy button and the arrow elsewhere.
void updateCursor(std::int32_t x, std::int32_t y);

}  // namespace tessavo::ui
