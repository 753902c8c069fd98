#include "ui/theme.h"

#include "base/utf16.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {

std::int64_t currentDpi = 96;

win::Handle fontTitle = 0;
win::Handle fontBody = 0;
win::Handle fontSmall = 0;
win::Handle fontMono = 0;
win::Handle fontButton = 0;

std::int32_t scale(std::int64_t length) {
  return scaleAt(length, currentDpi);
}

win::Handle createFont(std::int32_t size, std::int32_t weight, std::string_view face) {
  const auto wide = toUtf16(face);
  if (!wide.ok()) return 0;
  // A negative height asks for the character height rather than the cell height.
  const auto height = -static_cast<std::int32_t>(static_cast<std::int64_t>(size) * currentDpi / 96);
  return win::CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, win::DEFAULT_CHARSET,
                          win::OUT_DEFAULT_PRECIS, win::CLIP_DEFAULT_PRECIS, win::CLEARTYPE_QUALITY,
                          win::DEFAULT_PITCH_FF_DONTCARE, wide.value.c_str());
}

namespace {

// The fallback face is tried only when the system refuses the first one outright; a face that
// is merely not installed is substituted by the system and never gets here.
win::Handle createFontOr(std::int32_t size, std::int32_t weight, std::string_view face,
                         std::string_view fallback) {
  const win::Handle font = createFont(size, weight, face);
  if (font != 0) return font;
  return createFont(size, weight, fallback);
}

}  // namespace

void makeFonts() {
  deleteFonts();
  fontTitle = createFontOr(18, 600, "Segoe UI Semibold", "Segoe UI");
  fontBody = createFont(13, 400, "Segoe UI");
  fontSmall = createFont(11, 500, "Segoe UI");
  fontMono = createFontOr(15, 500, "Cascadia Mono", "Consolas");
  fontButton = createFontOr(14, 600, "Segoe UI Semibold", "Segoe UI");
}

void deleteFonts() {
  for (win::Handle* font : {&fontTitle, &fontBody, &fontSmall, &fontMono, &fontButton}) {
    if (*font != 0) win::DeleteObject(*font);
    *font = 0;
  }
}

}  // namespace tessavo::ui
