/*
 * Exercises font creation and the GDI drawing primitives against the fake, which records every
 * call and every drawn operation. makeFonts creates five fonts for currentDpi, and for the title,
 * mono and button fonts it retries with a second face when the first is refused; deleteFonts
 * releases them. The Primitives fixture gives each drawing test a memory device context and checks
 * afterwards that no brush or pen outlives its call. scale and scaleAt turn 96-DPI lengths into
 * lengths at a given DPI, truncating.
 */
#include "tests/unit/ui/ui_fixture.h"
#include "ui/draw.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

class Theme : public UiTest {};

// A negative height asks CreateFontW for a character height. At 120 DPI the title's 18 becomes 18
// × 120 / 96 = 22.5, truncated to 22. Charset 1 is DEFAULT_CHARSET and quality 5 is
// CLEARTYPE_QUALITY.
TEST_F(Theme, FontsAreRequestedByCharacterHeightForTheDpi) {
  struct {
    std::int64_t dpi;
    std::vector<std::int64_t> heights;  // title, body, small, mono, button
  } const cases[] = {
      {96, {-18, -13, -11, -15, -14}},
      {120, {-22, -16, -13, -18, -17}},
      {144, {-27, -19, -16, -22, -21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    fake().reset();
    currentDpi = c.dpi;
    makeFonts();
    const auto calls = fake().callsTo("CreateFontW");
    ASSERT_EQ(calls.size(), 5u);
    const std::int64_t weights[] = {600, 400, 500, 500, 600};
    const char* faces[] = {"Segoe UI Semibold", "Segoe UI", "Segoe UI", "Cascadia Mono",
                           "Segoe UI Semibold"};
    for (std::size_t i = 0; i < 5; ++i) {
      // height, width, escapement, orientation, weight, italic, underline, strike-out, charset,
      // output precision, clipping precision, quality, pitch and family
      EXPECT_EQ(calls[i].args, (std::vector<std::int64_t>{c.heights[i], 0, 0, 0, weights[i], 0, 0,
                                                          0, 1, 0, 0, 5, 0}));
      EXPECT_EQ(calls[i].text, faces[i]);
    }
    deleteFonts();
  }
}

// When "Segoe UI Semibold" is refused, both the title and the button retry with "Segoe UI", giving
// seven creations. When "Segoe UI" is refused, only the body and small fonts fail, leaving three
// live.
TEST_F(Theme, FallbackFaceOnlyWhenTheSystemRefusesTheFirst) {
  struct {
    const char* refused;
    std::vector<std::string> faces;  // every creation, in order
    int liveFonts;
  } const cases[] = {
      {"Segoe UI Semibold",
       {"Segoe UI Semibold", "Segoe UI", "Segoe UI", "Segoe UI", "Cascadia Mono",
        "Segoe UI Semibold", "Segoe UI"},
       5},
      {"Cascadia Mono",
       {"Segoe UI Semibold", "Segoe UI", "Segoe UI", "Cascadia Mono", "Consolas",
        "Segoe UI Semibold"},
       5},
      // Body and small have no fallback: they stay 0 and drawing with them falls back to
      // whatever the device context holds.
      {"Segoe UI",
       {"Segoe UI Semibold", "Segoe UI", "Segoe UI", "Cascadia Mono", "Segoe UI Semibold"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    fake().reset();
    fake().setFontFaceFails(c.refused);
    makeFonts();
    std::vector<std::string> faces;
    for (const auto& call : fake().callsTo("CreateFontW")) faces.push_back(call.text);
    EXPECT_EQ(faces, c.faces);
    EXPECT_EQ(fake().liveCount(GdiKind::font), static_cast<std::size_t>(c.liveFonts));
    for (win::Handle f : {fontTitle, fontMono, fontButton}) {
      ASSERT_TRUE(fake().object(f).has_value());
      EXPECT_NE(fake().object(f)->face, c.refused);
    }
    deleteFonts();
  }
}

// Each fallback is tried even though it also fails, and its zero result is stored: the title, mono
// and button fonts are tried twice and the other two once, 3 × 2 + 2 = 8.
TEST_F(Theme, FallbackResultIsStoredEvenWhenItFailsToo) {
  fake().setFails("CreateFontW", true);
  makeFonts();
  EXPECT_EQ(fake().count("CreateFontW"), 8u);  // three fonts tried twice, two once
  for (win::Handle f : {fontTitle, fontBody, fontSmall, fontMono, fontButton}) EXPECT_EQ(f, 0u);
}

// The second call deletes the first set before making a new one, so the first title handle is no
// longer known to the fake.
TEST_F(Theme, MakingFontsTwiceLeavesExactlyFive) {
  makeFonts();
  const win::Handle firstTitle = fontTitle;
  makeFonts();
  EXPECT_EQ(fake().liveCount(GdiKind::font), 5u);
  EXPECT_FALSE(fake().object(firstTitle).has_value());
  deleteFonts();
  EXPECT_EQ(fake().liveCount(GdiKind::font), 0u);
}

// kCorner is 10 at 96 DPI; at 120 DPI, 10 × 1.25 = 12.5 truncates to 12, and kDotSize 7 gives
// 8.75, which truncates to 8.
TEST_F(Theme, ScaleTruncatesEachLengthAtTheDpi) {
  struct {
    std::int64_t dpi, corner, dot;
  } const cases[] = {{96, 10, 7}, {120, 12, 8}, {144, 15, 10}, {192, 20, 14}};
  for (const auto& c : cases) {
    currentDpi = c.dpi;
    EXPECT_EQ(scale(kCorner), c.corner) << c.dpi;
    EXPECT_EQ(scale(kDotSize), c.dot) << c.dpi;
  }
  currentDpi = 96;
  // A sum of lengths adds the separately scaled lengths.
  EXPECT_EQ(scaleAt(24, 106) + scaleAt(14, 106), 41);
  EXPECT_EQ(scaleAt(38, 106), 41);
  // 185 + 48 is one less than scaleAt(212, 106), which is 234, so a button built from summed
  // lengths ends a pixel higher.
  EXPECT_EQ(scaleAt(168, 106) + scaleAt(44, 106), 233);
  EXPECT_EQ(scaleAt(212, 106), 234);
}

class Primitives : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    makeFonts();
    // A handle of 0 makes the memory context compatible with the screen.
    dc_ = win::CreateCompatibleDC(0);
  }
  void TearDown() override {
    // Every primitive deletes what it made and restores what it replaced (deleting an object
    // that is still selected would be a fault).
    EXPECT_EQ(fake().liveCount(GdiKind::brush), 0u);
    EXPECT_EQ(fake().liveCount(GdiKind::pen), 0u);
    win::DeleteDC(dc_);
    deleteFonts();
    UiTest::TearDown();
  }
  win::Handle dc_ = 0;
  const win::Rect r_{10, 20, 110, 60};
};

TEST_F(Primitives, FillPaintsTheRectangleInOneColour) {
  fill(dc_, r_, colorSurface);
  const auto ops = opsNamed("FillRect");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].rect, r_);
  EXPECT_EQ(ops[0].brush, colorSurface);
}

// The scaled corner is passed to RoundRect as both the corner width and the corner height.
TEST_F(Primitives, RoundShapesUseTheScaledCorner) {
  for (auto [dpi, corner] : {std::pair{96, 10}, {120, 12}, {144, 15}}) {
    fake().clearDrawOps();
    currentDpi = dpi;
    roundFill(dc_, r_, kCorner, colorAccent);
    roundStroke(dc_, r_, kCorner, colorBorder);
    const auto ops = opsNamed("RoundRect");
    ASSERT_EQ(ops.size(), 2u);
    for (const auto& op : ops) {
      EXPECT_EQ(op.rect, r_);
      EXPECT_EQ(op.cornerW, corner);
      EXPECT_EQ(op.cornerH, corner);
    }
  }
}

// The fill is drawn with a pen of its own colour, so the edge pixels match the inside. The stroke
// then redraws the same rectangle with no brush and a border-coloured pen. CreatePen's 0 and 1 are
// PS_SOLID and a width of one pixel.
TEST_F(Primitives, FillIsOneColourEdgeIncludedAndStrokeLeavesTheInsideAlone) {
  paintInput(dc_, r_);
  const auto ops = opsNamed("RoundRect");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].brush, colorSurface);
  EXPECT_EQ(ops[0].pen, colorSurface);
  EXPECT_EQ(ops[1].brush, std::nullopt);  // hollow: the inside keeps the surface colour
  EXPECT_EQ(ops[1].pen, colorBorder);
  EXPECT_EQ(ops[1].rect, ops[0].rect);  // the edge lies on the fill's border
  const auto pens = fake().callsTo("CreatePen");
  ASSERT_EQ(pens.size(), 2u);
  for (const auto& p : pens)
    EXPECT_EQ(std::vector<std::int64_t>(p.args.begin(), p.args.begin() + 2),
              (std::vector<std::int64_t>{0, 1}));  // solid, 1 pixel
}

// Pressed takes precedence over hover: with both set, the pressed colour is used.
TEST_F(Primitives, ButtonColourPrecedence) {
  struct {
    bool hover, pressed;
    win::ColorRef colour;
  } const cases[] = {
      {false, false, colorAccent},
      {true, false, colorAccentHover},
      {false, true, colorAccentPressed},
      {true, true, colorAccentPressed},
  };
  for (const auto& c : cases) {
    fake().clearDrawOps();
    paintBtn(dc_, r_, "Copy address", colorAccent, colorAccentHover, colorAccentPressed, c.hover,
             c.pressed);
    const auto shapes = opsNamed("RoundRect");
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0].brush, c.colour) << c.hover << c.pressed;
    const auto texts = opsNamed("DrawTextW");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Copy address");
    EXPECT_EQ(texts[0].rect, r_);  // centred in the whole button
    // 0x25 is DT_CENTER | DT_VCENTER | DT_SINGLELINE.
    EXPECT_EQ(texts[0].format, 0x25u);
    EXPECT_EQ(texts[0].font, fontButton);
    EXPECT_EQ(texts[0].textColour, colorWhite);
  }
}

TEST_F(Primitives, DotIsAFilledCircleOfTheScaledDiameterFromItsCorner) {
  // The diameter is scale(kDotSize): 7 at 96 DPI, 8 at 120 and 10 at 144.
  for (auto [dpi, d] : {std::pair{96, 7}, {120, 8}, {144, 10}}) {
    fake().clearDrawOps();
    currentDpi = dpi;
    paintDot(dc_, 24, 62, colorSuccess);
    const auto ops = opsNamed("Ellipse");
    ASSERT_EQ(ops.size(), 1u);
    // Right and bottom are exclusive: at 96 DPI the dot covers 24 to 30.
    EXPECT_EQ(ops[0].rect, (win::Rect{24, 62, 24 + d, 62 + d}));
    EXPECT_EQ(ops[0].brush, colorSuccess);
    EXPECT_EQ(ops[0].pen, colorSuccess);
  }
}

TEST_F(Primitives, TextOutLeavesFontModeAndColourSelected) {
  // 0x8024 adds DT_END_ELLIPSIS to a vertically centred single line.
  textOut(dc_, fontMono, colorMuted, r_, "Waiting...", 0x8024);
  textOut(dc_, fontBody, colorText, r_, "", 0);  // empty: drawn as nothing, no failure
  // Text with an embedded NUL cannot be drawn, so it records no DrawTextW call and the list holds
  // only two.
  textOut(dc_, fontBody, colorText, r_, std::string_view("a\0b", 3), 0);  // not drawable
  const auto ops = opsNamed("DrawTextW");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].text, "Waiting...");
  EXPECT_EQ(ops[0].font, fontMono);
  EXPECT_EQ(ops[0].textColour, colorMuted);
  EXPECT_EQ(ops[0].bkMode, win::TRANSPARENT);
  EXPECT_EQ(ops[0].format, 0x8024u);
  EXPECT_EQ(ops[0].rect, r_);
  EXPECT_EQ(ops[1].text, "");
  EXPECT_EQ(fake().callsTo("DrawTextW")[0].args[1], 10);  // length in code units, no terminator
  EXPECT_EQ(fake().callsTo("DrawTextW")[1].args[1], 0);
}

TEST_F(Primitives, TextLengthCountsUtf16CodeUnits) {
  // The em dash is three UTF-8 bytes but one UTF-16 unit; the final symbol is four bytes but a
  // surrogate pair.
  textOut(dc_, fontBody, colorText, r_, "Online \xE2\x80\x94 \xF0\x9D\x84\x9E", 0);
  const auto calls = fake().callsTo("DrawTextW");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1], 11);  // "Online " 7, em dash 1, space 1, a surrogate pair 2
  EXPECT_EQ(calls[0].text, "Online \xE2\x80\x94 \xF0\x9D\x84\x9E");
}

}  // namespace
}  // namespace tessavo::ui
