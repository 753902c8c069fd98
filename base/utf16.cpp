/*
 * Decodes UTF-8 one sequence at a time into UTF-16 code units. It rejects a NUL, truncated
 * sequences, bad continuation bytes, overlong forms, surrogates and values above U+10FFFF.
 */
#include "base/utf16.h"

#include <cstdint>

namespace tessavo {

Result<std::u16string> toUtf16(std::string_view text) {
  std::u16string out;
  // The output never has more code units than the input has bytes; a 4-byte sequence gives 2
  // units.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    if (b0 == 0) return Error::make("text holds a NUL character");
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return Error::make("malformed UTF-8");
    }
    if (i + len > text.size()) return Error::make("malformed UTF-8");
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return Error::make("malformed UTF-8");
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by length: C0 80 decodes to 0 with length 2, below 0x80, so it is rejected as
    // overlong.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Error::make("malformed UTF-8");
    }
    if (cp >= 0x10000) {
      // For example, U+1F600 becomes 0xF600, which gives a high unit of 0xD83D and a low unit of
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace tessavo
