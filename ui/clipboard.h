// Copying the public address to the clipboard, with the "Copied" feedback on the button.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tessavo::ui {

// The window timer that ends a "Could not copy" message (WM_TIMER's wParam).
inline constexpr std::uintptr_t kCopyFailureTimer = 1;

// Puts the current public address on the clipboard. Nothing happens while no address is known;
// a failure shows as the warning "Could not copy" for a while (timing().passingMessage), after
// which, or at the next successful copy, the status from before returns; a success shows
// "Copied" on the button for a while. Window thread only.
void copyEndpoint();

// Ends a "Could not copy" message now: the status from before it returns, unless the tunnel has
// stored a newer one meanwhile. Nothing when none shows. Window thread only.
void endCopyFailure();
void forgetCopyFailureForTests();

// Puts text on the clipboard as the only item, Unicode text. Errors: "alloc" (no memory block;
// the clipboard is not touched), "clipboard" (it could not be opened), "set" (the system refused
// the block), or the text's conversion error. The block is filled before the clipboard is opened
// and emptied, so only a refused block leaves it empty; once opened it is closed again whatever
// happens.
Error setClipboard(std::string_view text);

}  // namespace tessavo::ui
