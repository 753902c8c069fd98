// Where each element of the main view goes: a pure function of the client width and the DPI, so
// that painting and hit testing agree and the figures can be checked without a window.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace tessavo::ui {

struct MainLayout {
  win::Rect title;
  // The status dot's bounding square; its side is the scaled dot diameter.
  win::Rect dot;
  win::Rect status;
  win::Rect label;
  win::Rect field;
  win::Rect address;
  win::Rect button;
  win::Rect footer;
};

// Every length is scaled by itself before lengths are added. Of the client area only its right
// edge matters: every element spans from the side margin to the right edge less the margin.
MainLayout mainLayout(std::int32_t clientRight, std::int64_t dpi);

}  // namespace tessavo::ui
