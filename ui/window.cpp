#include "ui/window.h"

#include "state/app_context.h"
#include "state/connection_state.h"
#include "ui/clipboard.h"
#include "ui/input.h"
#include "ui/main_view.h"
#include "ui/theme.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

static_assert(kWindowStyle == (win::WS_CAPTION | win::WS_SYSMENU | win::WS_MINIMIZEBOX));

const char16_t kClassName[] = u"TessavoWnd";
const char16_t kTitle[] = u"Tessavo";

struct OuterSize {
  std::int32_t width;
  std::int32_t height;
};

// The window size whose client area is width x height, for the window's style without a menu.
OuterSize outerSize(std::int32_t width, std::int32_t height) {
  win::Rect r{0, 0, width, height};
  win::AdjustWindowRectEx(&r, kWindowStyle, 0, 0);
  return {r.Right - r.Left, r.Bottom - r.Top};
}

win::LResult onCreate(win::Handle window) {
  mainWindow().store(window);
  if (const auto getDpi = win::GetDpiForWindow.lookup()) {
    const std::uint32_t dpi = getDpi(window);
    if (dpi != 0) currentDpi = dpi;
  }
  makeFonts();
  enableDarkTitle(window);
  // The window was created at the 96-DPI size; it is resized before it is first shown.
  const OuterSize size = outerSize(scale(kClientWidth), scale(kClientHeight));
  win::SetWindowPos(window, 0, 0, 0, size.width, size.height, win::SWP_NOMOVE | win::SWP_NOZORDER);
  return 0;
}

// The window moved to a display of another DPI (per-monitor awareness): the new DPI, fonts made
// for it, and the size Windows suggests, which keeps the client area at the scaled 440 x 260.
win::LResult onDpiChanged(win::Handle window, win::WParam wParam, win::LParam lParam) {
  const auto dpi = static_cast<std::uint32_t>(wParam & 0xFFFF);
  if (dpi != 0) currentDpi = dpi;
  makeFonts();
  if (const auto* r = reinterpret_cast<const win::Rect*>(lParam)) {
    win::SetWindowPos(window, 0, r->Left, r->Top, r->Right - r->Left, r->Bottom - r->Top,
                      win::SWP_NOZORDER | win::SWP_NOACTIVATE);
  }
  requestRepaint();
  return 0;
}

win::LResult onPaint(win::Handle window) {
  win::PaintStruct ps;
  const win::Handle dc = win::BeginPaint(window, &ps);
  paint(window, dc);
  win::EndPaint(window, &ps);
  return 0;
}

}  // namespace

std::atomic<win::Handle>& mainWindow() {
  // Immortal: background tasks ask for repaints until the process ends.
  static auto& handle = *new std::atomic<win::Handle>(0);
  return handle;
}

void repaintMainWindow() {
  const win::Handle w = mainWindow().load();
  if (w != 0) win::InvalidateRect(w, nullptr, 0);
}

win::LResult wndProc(win::Handle window, std::uint32_t message, win::WParam wParam,
                     win::LParam lParam) {
  switch (message) {
    case win::WM_CREATE:
      return onCreate(window);
    case win::WM_DESTROY:
      deleteFonts();
      win::PostQuitMessage(0);
      return 0;
    case win::WM_PAINT:
      return onPaint(window);
    case win::WM_CLOSE:
      // The tunnel is told to stop before the window goes.
      appCancel();
      win::DestroyWindow(window);
      return 0;
    case win::WM_ERASEBKGND:
      // Painting covers the whole client area; erasing first would only flicker.
      return 1;
    case win::WM_SETCURSOR:
      return onSetCursor(window, wParam, lParam);
    case win::WM_KEYDOWN:
      return onKeyDown(window, wParam);
    case win::WM_MOUSEMOVE:
      return onMouseMove(window, lParam);
    case win::WM_LBUTTONDOWN:
      return onLButtonDown(window, lParam);
    case win::WM_LBUTTONUP:
      return onLButtonUp(window, lParam);
    case win::WM_MOUSELEAVE:
      return onMouseLeave(window);
    case win::WM_CAPTURECHANGED:
      return onCaptureChanged(window);
    case win::WM_DPICHANGED:
      return onDpiChanged(window, wParam, lParam);
    case win::WM_TIMER:
      if (wParam == kCopyFailureTimer) endCopyFailure();
      return 0;
    default:
      return win::DefWindowProcW(window, message, wParam, lParam);
  }
}

win::LResult windowProcCallback(win::Handle window, std::uint32_t message, win::WParam wParam,
                                win::LParam lParam) {
  return wndProc(window, message, wParam, lParam);
}

void enableDarkTitle(win::Handle window) {
  const auto setAttribute = win::DwmSetWindowAttribute.lookup();
  if (setAttribute == nullptr) return;
  const std::int32_t on = 1;
  // Both numbers are always tried: a Windows that does not know one of them just refuses it.
  setAttribute(window, win::DWMWA_USE_IMMERSIVE_DARK_MODE, &on, sizeof on);
  setAttribute(window, win::DWMWA_USE_IMMERSIVE_DARK_MODE_OLD, &on, sizeof on);
}

win::Handle createMainWindow() {
  setRepaintHandler(&repaintMainWindow);
  if (const auto aware = win::SetProcessDPIAware.lookup()) aware();
  const win::Handle instance = win::GetModuleHandleW(nullptr);
  const win::Handle arrow = win::LoadCursorW(0, reinterpret_cast<const char16_t*>(win::IDC_ARROW));
  // Lives until the process ends: the class keeps using it.
  const win::Handle background = win::CreateSolidBrush(colorBackground);

  win::WndClassEx wc;
  wc.Size = sizeof(win::WndClassEx);
  wc.Style = 0;  // no double-click messages: a double click is two clicks
  wc.WndProc = &windowProcCallback;
  wc.Instance = instance;
  wc.Cursor = arrow;
  wc.Background = background;
  wc.ClassName = kClassName;
  if (win::RegisterClassExW(&wc) == 0) {
    win::DeleteObject(background);
    return 0;
  }

  const OuterSize size = outerSize(kClientWidth, kClientHeight);
  const win::Handle window =
      win::CreateWindowExW(0, kClassName, kTitle, kWindowStyle, kWindowX, kWindowY, size.width,
                           size.height, 0, 0, instance, nullptr);
  // A window that failed during its creation must not receive repaint requests.
  mainWindow().store(window);
  if (window == 0) return 0;
  win::ShowWindow(window, win::SW_SHOWNORMAL);
  win::UpdateWindow(window);
  return window;
}

int runMessageLoop() {
  win::Msg msg;
  for (;;) {
    const std::int32_t got = win::GetMessageW(&msg, 0, 0, 0);
    if (got == 0) return 0;
    if (got < 0) return kExitLoopFailed;
    win::TranslateMessage(&msg);
    win::DispatchMessageW(&msg);
  }
}

int runGUI() {
  // Without a window there is nothing to wait for in a message loop.
  if (createMainWindow() == 0) return kExitNoWindow;
  return runMessageLoop();
}

}  // namespace tessavo::ui
