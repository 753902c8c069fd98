/*
 * Draws the view's primitives with GDI. fill takes a brush for a single FillRect; roundFill and
 * paintDot go through SolidShapeTools, which selects a brush and a pen of one colour for one
 * shape; roundStroke pairs a pen with the hollow stock brush by hand. Corner and dot sizes arrive
 * in 96-DPI units and pass through scale here. textOut converts UTF-8 to UTF-16 before DrawTextW,
 * and paintInput and paintBtn are built from these.
 */
#include "ui/draw.h"

#include "base/utf16.h"
#include "ui/theme.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

// A solid brush and a one-pixel pen of one colour, selected into dc for one shape. Selection is
// undone brush first, then the pen, and both are deleted in the same order.
class SolidShapeTools {
 public:
  SolidShapeTools(win::Handle dc, win::ColorRef colour)
      : dc_(dc),
        brush_(win::CreateSolidBrush(colour)),
        pen_(win::CreatePen(win::PS_SOLID, 1, colour)) {
    oldBrush_ = win::SelectObject(dc_, brush_);
    oldPen_ = win::SelectObject(dc_, pen_);
  }
  // The earlier objects go back in before anything is deleted, because a GDI object still selected
  // into a device context should not be deleted.
  ~SolidShapeTools() {
    win::SelectObject(dc_, oldBrush_);
    win::SelectObject(dc_, oldPen_);
    win::DeleteObject(brush_);
    win::DeleteObject(pen_);
  }
  SolidShapeTools(const SolidShapeTools&) = delete;
  SolidShapeTools& operator=(const SolidShapeTools&) = delete;

 private:
  win::Handle dc_;
  win::Handle brush_;
  win::Handle pen_;
  win::Handle oldBrush_ = 0;
  win::Handle oldPen_ = 0;
};

}  // namespace

void fill(win::Handle dc, const win::Rect& r, win::ColorRef colour) {
  const win::Handle brush = win::CreateSolidBrush(colour);
  win::FillRect(dc, &r, brush);
  win::DeleteObject(brush);
}

void roundFill(win::Handle dc, const win::Rect& r, std::int32_t corner, win::ColorRef colour) {
  SolidShapeTools tools(dc, colour);
  const std::int32_t c = scale(corner);
  win::RoundRect(dc, r.Left, r.Top, r.Right, r.Bottom, c, c);
}

void roundStroke(win::Handle dc, const win::Rect& r, std::int32_t corner, win::ColorRef colour) {
  const win::Handle pen = win::CreatePen(win::PS_SOLID, 1, colour);
  const win::Handle oldPen = win::SelectObject(dc, pen);
  // RoundRect fills with the selected brush; the hollow stock brush leaves the inside as it is.
  const win::Handle oldBrush = win::SelectObject(dc, win::GetStockObject(win::NULL_BRUSH));
  const std::int32_t c = scale(corner);
  win::RoundRect(dc, r.Left, r.Top, r.Right, r.Bottom, c, c);
  win::SelectObject(dc, oldBrush);
  win::SelectObject(dc, oldPen);
  // Only the pen is deleted: the stock brush belongs to the system and is never deleted.
  win::DeleteObject(pen);
}

void paintInput(win::Handle dc, const win::Rect& r) {
  roundFill(dc, r, kCorner, colorSurface);
  // The stroke comes after the fill, so the border lies on top of the fill's edge instead of being
  // painted over.
  roundStroke(dc, r, kCorner, colorBorder);
}

void paintBtn(win::Handle dc, const win::Rect& r, std::string_view label, win::ColorRef base,
              win::ColorRef hover, win::ColorRef pressed, bool isHover, bool isPressed) {
  const win::ColorRef colour = isPressed ? pressed : isHover ? hover : base;
  roundFill(dc, r, kCorner, colour);
  textOut(dc, fontButton, colorWhite, r, label,
          win::DT_CENTER | win::DT_VCENTER | win::DT_SINGLELINE);
}

void paintDot(win::Handle dc, std::int32_t x, std::int32_t y, win::ColorRef colour) {
  const std::int32_t d = scale(kDotSize);
  SolidShapeTools tools(dc, colour);
  win::Ellipse(dc, x, y, x + d, y + d);
}

void textOut(win::Handle dc, win::Handle font, win::ColorRef colour, const win::Rect& r,
             std::string_view text, std::uint32_t format) {
  win::SelectObject(dc, font);
  win::SetBkMode(dc, win::TRANSPARENT);
  win::SetTextColor(dc, colour);
  const auto wide = toUtf16(text);
  // The font, the background mode and the colour are set before the conversion, so they stay
  // selected even when nothing is drawn.
  if (!wide.ok()) return;
  // The length goes in UTF-16 units, not bytes of the UTF-8 text.
  win::Rect band = r;  // DrawTextW may write to its rectangle
  win::DrawTextW(dc, wide.value.c_str(), static_cast<std::int32_t>(wide.value.size()), &band,
                 format);
}

}  // namespace tessavo::ui
