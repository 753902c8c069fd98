// Painting of the main view: title, status dot and line, the address field, the copy button and
// the hint, composed off-screen and copied to the window in one step.
#pragma once

#include "state/connection_state.h"
#include "win32/types.h"

namespace tessavo::ui {

// The status dot's colour for a status kind; kinds outside 0 to 3 get the neutral colour.
win::ColorRef dotColour(StatusKind kind);

// Draws the whole client area of `window` into `dc` (the device context BeginPaint gave).
void paint(win::Handle window, win::Handle dc);
// Draws the main view into dc over an already filled background; client is the client area.
void paintMain(win::Handle dc, const win::Rect& client);

}  // namespace tessavo::ui
