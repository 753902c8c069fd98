// The seven drawing operations from which the main view is composed. Each takes the target
// device context first, creates its brushes and pens for the one call and deletes them before it
// returns, restoring whatever it replaced in the device context.
#pragma once

#include <cstdint>
#include <string_view>

#include "win32/types.h"

namespace tessavo::ui {

// Every rounded shape's corner, in 96-DPI units: the size of the ellipse that rounds a corner.
inline constexpr std::int32_t kCorner = 10;
// The status dot's diameter in 96-DPI units.
inline constexpr std::int32_t kDotSize = 7;

void fill(win::Handle dc, const win::Rect& r, win::ColorRef colour);
// One solid rounded shape, edge included.
void roundFill(win::Handle dc, const win::Rect& r, std::int32_t corner, win::ColorRef colour);
// The one-pixel edge of the same shape roundFill draws; the inside is left untouched.
void roundStroke(win::Handle dc, const win::Rect& r, std::int32_t corner, win::ColorRef colour);
// The address field: a surface-coloured rounded shape with a border-coloured edge.
void paintInput(win::Handle dc, const win::Rect& r);
// A rounded button with a centred one-line label; pressed wins over hover, hover over base.
void paintBtn(win::Handle dc, const win::Rect& r, std::string_view label, win::ColorRef base,
              win::ColorRef hover, win::ColorRef pressed, bool isHover, bool isPressed);
// The status dot whose bounding square has its top-left corner at (x, y).
void paintDot(win::Handle dc, std::int32_t x, std::int32_t y, win::ColorRef colour);
// Text inside r with DrawTextW's format flags. The font, the transparent background and the
// colour stay selected in dc afterwards. A text the system cannot take (a NUL character or
// malformed UTF-8) draws nothing.
void textOut(win::Handle dc, win::Handle font, win::ColorRef colour, const win::Rect& r,
             std::string_view text, std::uint32_t format);

}  // namespace tessavo::ui
