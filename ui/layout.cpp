/*
 * Places each element at fixed 96-DPI offsets from the client's top, each scaled by scaleAt,
 * between a left margin of s(24) and the client's right edge less that margin.
 */
#include "ui/layout.h"

#include "ui/draw.h"
#include "ui/theme.h"

namespace tessavo::ui {

MainLayout mainLayout(std::int32_t clientRight, std::int64_t dpi) {
  const auto s = [dpi](std::int64_t length) { return scaleAt(length, dpi); };
  const std::int32_t m = s(24);
  const std::int32_t right = clientRight - m;
  MainLayout l;
  l.title = {m, s(28), right, s(52)};
  l.dot = {m, s(62), m + s(kDotSize), s(62) + s(kDotSize)};
  l.status = {m + s(14), s(56), right, s(78)};
  l.label = {m, s(86), right, s(102)};
  l.field = {m, s(106), right, s(154)};
  // The address text sits 14 units inside the field on both sides.
  l.address = {m + s(14), s(106), right - s(14), s(154)};
  l.button = {m, s(168), right, s(168) + s(44)};
  l.footer = {m, s(222), right, s(242)};
  return l;
}

}  // namespace tessavo::ui
