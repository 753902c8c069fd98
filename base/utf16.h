// UTF-8 to UTF-16 for the system's wide-character functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessavo {

// Converts UTF-8 to UTF-16. The result's c_str() is the zero-terminated form the system takes;
// size() counts the code units without the terminator. A NUL character or malformed UTF-8 is
// an error, since the system would cut the text there or misread it.
Result<std::u16string> toUtf16(std::string_view text);

}  // namespace tessavo
