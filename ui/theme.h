// The window's visual vocabulary: the palette, the DPI scale rule and the five theme fonts.
// Everything here is used on the window thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "win32/types.h"

namespace tessavo::ui {

// A COLORREF: red in bits 0-7, green in 8-15, blue in 16-23.
constexpr win::ColorRef rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<win::ColorRef>(r) | (static_cast<win::ColorRef>(g) << 8) |
         (static_cast<win::ColorRef>(b) << 16);
}

inline constexpr win::ColorRef colorBackground = rgb(0x0F, 0x11, 0x17);
inline constexpr win::ColorRef colorSurface = rgb(0x18, 0x1B, 0x24);
inline constexpr win::ColorRef colorBorder = rgb(0x26, 0x2C, 0x3A);
inline constexpr win::ColorRef colorText = rgb(0xF8, 0xFA, 0xFC);
inline constexpr win::ColorRef colorMuted = rgb(0x94, 0x9B, 0xAA);
inline constexpr win::ColorRef colorAccent = rgb(0x3B, 0x82, 0xF6);
inline constexpr win::ColorRef colorAccentHover = rgb(0x60, 0xA5, 0xFA);
inline constexpr win::ColorRef colorAccentPressed = rgb(0x25, 0x63, 0xEB);
inline constexpr win::ColorRef colorSuccess = rgb(0x22, 0xC5, 0x5E);
inline constexpr win::ColorRef colorWarning = rgb(0xF5, 0x9E, 0x0B);
inline constexpr win::ColorRef colorError = rgb(0xEF, 0x44, 0x44);
inline constexpr win::ColorRef colorWhite = rgb(0xFF, 0xFF, 0xFF);
inline constexpr win::ColorRef colorNeutral = rgb(0x71, 0x76, 0x80);

// The DPI every length is scaled to: 96 until the window is created, then the window's DPI.
extern std::int64_t currentDpi;

// A length in 96-DPI units at the given DPI, truncated toward zero.
constexpr std::int32_t scaleAt(std::int64_t length, std::int64_t dpi) {
  return static_cast<std::int32_t>(length * dpi / 96);
}
// A length in 96-DPI units at currentDpi. A position made of several lengths adds the separately
// scaled lengths, so the same sum is drawn and hit-tested.
std::int32_t scale(std::int64_t length);

// The theme fonts, 0 while they do not exist. They live from window creation to its destruction.
extern win::Handle fontTitle;
extern win::Handle fontBody;
extern win::Handle fontSmall;
extern win::Handle fontMono;
extern win::Handle fontButton;

// A font whose character height is `size` pixels at 96 DPI, scaled to currentDpi; 0 when the
// system cannot make it.
win::Handle createFont(std::int32_t size, std::int32_t weight, std::string_view face);
// Makes the five theme fonts for currentDpi, deleting any that exist first.
void makeFonts();
// Deletes the theme fonts that exist and forgets them.
void deleteFonts();

}  // namespace tessavo::ui
