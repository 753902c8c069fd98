// Copying the public address to the clipboard, with the "Copied" feedback on the button.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tessavo::ui {

// Puts the current public address on the clipboard. Nothing happens while no address is known;
// a failure shows as the warning "Could not copy"; a success shows "Copied" on the button for a
// while. Window thread only.
void copyEndpoint();

// Puts text on the clipboard as the only item, Unicode text. Errors: "clipboard" (it could not
// be opened), "alloc" (no memory block), "set" (the system refused the block), or the text's
// conversion error. Once opened, the clipboard is emptied and closed again whatever happens.
Error setClipboard(std::string_view text);

}  // namespace tessavo::ui
