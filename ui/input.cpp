#include "ui/input.h"

#include "state/connection_state.h"
#include "ui/clipboard.h"
#include "ui/view_state.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

const char16_t* cursorId(std::uintptr_t id) {
  return reinterpret_cast<const char16_t*>(id);
}

bool onButton(ClientPoint p) {
  return contains(copyButtonRect, p);
}

}  // namespace

ClientPoint pointFromLParam(win::LParam lParam) {
  const auto bits = static_cast<std::uint64_t>(lParam);
  return {static_cast<std::int16_t>(bits & 0xFFFF),
          static_cast<std::int16_t>((bits >> 16) & 0xFFFF)};
}

bool contains(const win::Rect& r, ClientPoint p) {
  return r.Left <= p.x && p.x < r.Right && r.Top <= p.y && p.y < r.Bottom;
}

win::LResult onMouseMove(win::Handle window, win::LParam lParam) {
  const ClientPoint p = pointFromLParam(lParam);
  // Without this, a pointer that goes straight from the button out of the window leaves the
  // hover look behind until it comes back.
  if (!leaveTracked) {
    win::MouseTracking tracking;
    tracking.Flags = win::TME_LEAVE;
    tracking.Track = window;
    leaveTracked = win::TrackMouseEvent(&tracking) != 0;
  }
  const bool over = onButton(p);
  if (over != copyHover) {
    copyHover = over;
    requestRepaint();
  }
  updateCursor(p.x, p.y);
  // Leaving the button cancels a press for good: coming back does not arm it again.
  if (!over && copyPressed) {
    copyPressed = false;
    requestRepaint();
  }
  return 0;
}

win::LResult onLButtonDown(win::Handle window, win::LParam lParam) {
  if (onButton(pointFromLParam(lParam))) {
    copyPressed = true;
    // Moves and the release reach the window also outside it, so leaving cancels the press.
    win::SetCapture(window);
    requestRepaint();
  }
  return 0;
}

win::LResult onLButtonUp(win::Handle, win::LParam lParam) {
  // Decided before the capture goes: releasing it sends WM_CAPTURECHANGED, which cancels a press.
  const bool click = copyPressed && onButton(pointFromLParam(lParam));
  copyPressed = false;
  win::ReleaseCapture();
  if (click) copyEndpoint();
  requestRepaint();
  return 0;
}

win::LResult onMouseLeave(win::Handle) {
  leaveTracked = false;
  if (copyHover) {
    copyHover = false;
    requestRepaint();
  }
  return 0;
}

win::LResult onCaptureChanged(win::Handle) {
  if (copyPressed) {
    copyPressed = false;
    requestRepaint();
  }
  return 0;
}

win::LResult onSetCursor(win::Handle window, win::WParam wParam, win::LParam lParam) {
  if (copyHover) {
    // Answering 1 keeps the system from putting the class cursor back.
    win::SetCursor(win::LoadCursorW(0, cursorId(win::IDC_HAND)));
    return 1;
  }
  return win::DefWindowProcW(window, win::WM_SETCURSOR, wParam, lParam);
}

win::LResult onKeyDown(win::Handle, win::WParam wParam) {
  // Control was down when this key message was made; Shift is ignored.
  const bool control =
      (static_cast<std::uint16_t>(win::GetKeyState(win::VK_CONTROL)) & win::KEY_STATE_DOWN) != 0;
  if (wParam == win::VK_C && control) copyEndpoint();
  return 0;
}

void updateCursor(std::int32_t x, std::int32_t y) {
  const std::uintptr_t id = onButton({x, y}) ? win::IDC_HAND : win::IDC_ARROW;
  win::SetCursor(win::LoadCursorW(0, cursorId(id)));
}

}  // namespace tessavo::ui
