/*
 * Paints the main view off-screen first: paint draws into a memory bitmap the size of the client
 * area and copies it to the window in one BitBlt. paintMain takes its rectangles from mainLayout
 * at currentDpi and its content from the connection state and view state. It also stores the
 * button rectangle in copyButtonRect, which the input handlers hit-test.
 */
#include "ui/main_view.h"

#include <string>

#include "ui/draw.h"
#include "ui/layout.h"
#include "ui/theme.h"
#include "ui/view_state.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {

// Any kind not listed here, stopped for one, gets the neutral colour.
win::ColorRef dotColour(StatusKind kind) {
  switch (kind) {
    case StatusKind::connecting:
      return colorAccent;
    case StatusKind::online:
      return colorSuccess;
    case StatusKind::warning:
      return colorWarning;
    case StatusKind::failed:
      return colorError;
    default:
      return colorNeutral;
  }
}

void paint(win::Handle window, win::Handle dc) {
  win::Rect client;
  win::GetClientRect(window, &client);
  const win::Handle memory = win::CreateCompatibleDC(dc);
  // The bitmap is made compatible with the window's dc, because a new memory DC starts with a
  // one-pixel monochrome bitmap.
  const win::Handle bitmap = win::CreateCompatibleBitmap(dc, client.Right, client.Bottom);
  const win::Handle previous = win::SelectObject(memory, bitmap);
  fill(memory, client, colorBackground);
  paintMain(memory, client);
  // The window is touched once, so it never shows a half-drawn frame.
  win::BitBlt(dc, 0, 0, client.Right, client.Bottom, memory, 0, 0, win::SRCCOPY);
  // The bitmap is deselected before it is deleted.
  win::SelectObject(memory, previous);
  win::DeleteObject(bitmap);
  win::DeleteDC(memory);
}

void paintMain(win::Handle dc, const win::Rect& client) {
  const MainLayout l = mainLayout(client.Right, currentDpi);

  textOut(dc, fontTitle, colorText, l.title, "Tessavo", win::DT_LEFT_TOP);

  const StatusSnapshot status = currentStatus();
  paintDot(dc, l.dot.Left, l.dot.Top, dotColour(status.kind));
  // A status with no text yet reads as Connecting.
  textOut(dc, fontBody, colorText, l.status, status.text ? *status.text : std::string("Connecting"),
          win::DT_LEFT_TOP);

  textOut(dc, fontSmall, colorMuted, l.label, "Remote address", win::DT_LEFT_TOP);

  paintInput(dc, l.field);
  const std::string endpoint = endpointText();
  const bool known = !endpoint.empty();
  textOut(dc, fontMono, known ? colorText : colorMuted, l.address,
          known ? endpoint : std::string("Waiting..."),
          win::DT_VCENTER | win::DT_SINGLELINE | win::DT_END_ELLIPSIS);

  copyButtonRect = l.button;
  // While the Copied feedback lasts, hover and press are not passed, so the button keeps one look
  // until copiedUntil passes.
  if (feedbackNow() < copiedUntil) {
    paintBtn(dc, copyButtonRect, "Copied", colorSuccess, colorAccentHover, colorAccentPressed,
             false, false);
  } else {
    paintBtn(dc, copyButtonRect, "Copy address", colorAccent, colorAccentHover, colorAccentPressed,
             copyHover, copyPressed);
  }

  textOut(dc, fontSmall, colorMuted, l.footer, "Keep this window open while connected.",
          win::DT_LEFT_TOP);
}

}  // namespace tessavo::ui
