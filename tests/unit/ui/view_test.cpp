/*
 * Tests the main window's painted frame against the fake system. Each test gets a fresh fake and
 * manual clock from the fixture and a window made in SetUp. A test changes shared view state
 * (status, endpoint, copy hover, pressed and copiedUntil, DPI), sends one WM_PAINT through
 * frame(), and checks the recorded drawing calls. Helpers pick text calls by their drawing order
 * and the copy button by its place among the rounded rectangles.
 */
#include "tests/unit/ui/ui_fixture.h"
#include "ui/main_view.h"
#include "ui/window.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

class View : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Creating the window also shows and updates it, so one frame is painted before each test
    // body; ButtonRectangleIsRecordedForHitTesting depends on that frame.
    window_ = createMainWindow();
    ASSERT_NE(window_, 0u);
  }

  // One WM_PAINT; returns the frame's drawing calls.
  std::vector<DrawOp> frame() {
    // Cleared first so that the result, and any later opsNamed call, holds only this frame's
    // calls.
    fake().clearDrawOps();
    EXPECT_EQ(fake().send(window_, win::WM_PAINT, 0, 0), 0);
    return fake().drawOps();
  }

  // Index is the order of DrawTextW calls in a frame: 0 title, 1 status, 2 address label, 3
  // address, 4 button label, 5 hint. Out of range records a failure and returns an empty DrawOp,
  // so the caller's checks fail instead of reading past the end.
  DrawOp textOp(const std::vector<DrawOp>& ops, std::size_t index) {
    std::vector<DrawOp> texts;
    for (const auto& op : ops) {
      if (op.name == "DrawTextW") texts.push_back(op);
    }
    EXPECT_GT(texts.size(), index);
    return texts.size() > index ? texts[index] : DrawOp{};
  }

  DrawOp buttonShape(const std::vector<DrawOp>& ops) {
    // Field fill, field edge, then the button.
    std::vector<DrawOp> shapes;
    for (const auto& op : ops) {
      if (op.name == "RoundRect") shapes.push_back(op);
    }
    EXPECT_EQ(shapes.size(), 3u);
    return shapes.size() == 3 ? shapes[2] : DrawOp{};
  }

  win::Handle window_ = 0;
};

TEST_F(View, FrameIsComposedOffScreenAndCopiedOnceLeavingOnlyFontsAndClassBrush) {
  const auto ops = frame();
  ASSERT_FALSE(ops.empty());
  // The frame's first call draws on the memory DC; every call but the final BitBlt must use that
  // same DC.
  const win::Handle memory = ops.front().dc;
  EXPECT_EQ(ops.front().name, "FillRect");
  EXPECT_EQ(ops.front().rect, (win::Rect{0, 0, 440, 260}));
  EXPECT_EQ(ops.front().brush, colorBackground);

  const auto blits = opsNamed("BitBlt");
  ASSERT_EQ(blits.size(), 1u);
  EXPECT_EQ(ops.back().name, "BitBlt");
  EXPECT_NE(blits[0].dc, memory);
  EXPECT_EQ(blits[0].sourceDc, memory);
  EXPECT_EQ(blits[0].rect, (win::Rect{0, 0, 440, 260}));
  EXPECT_EQ(fake().callsTo("BitBlt").back().args.back(), win::SRCCOPY);
  const auto bitmaps = fake().callsTo("CreateCompatibleBitmap");
  ASSERT_FALSE(bitmaps.empty());
  // The off-screen bitmap is made compatible with the window's DC, at the client size of 440 by
  // 260.
  EXPECT_EQ(bitmaps.back().args,
            (std::vector<std::int64_t>{static_cast<std::int64_t>(blits[0].dc), 440, 260}));
  for (const auto& op : ops) {
    if (op.name != "BitBlt") {
      EXPECT_EQ(op.dc, memory) << op.name;
    }
  }

  // After the frame no DC is left, and only the five fonts and the class brush live on, so each
  // pen, brush and bitmap made for the frame was deleted.
  EXPECT_EQ(fake().liveDcs(), 0u);
  EXPECT_EQ(fake().liveCount(GdiKind::font), 5u);
  EXPECT_EQ(fake().liveCount(GdiKind::brush), 1u);  // the window class's background
  EXPECT_EQ(fake().liveCount(GdiKind::pen), 0u);
  EXPECT_EQ(fake().liveCount(GdiKind::bitmap), 0u);
}

TEST_F(View, EveryTextInItsBandFontAndColour) {
  setEndpoint("relay.example:40001");
  setStatus(StatusKind::online, "Online");
  const auto ops = frame();
  struct {
    const char* text;
    win::Rect band;
    win::Handle font;
    win::ColorRef colour;
    std::uint32_t format;
  } const want[] = {
      {"Tessavo", {24, 28, 416, 52}, fontTitle, colorText, 0},
      {"Online", {38, 56, 416, 78}, fontBody, colorText, 0},
      {"Remote address", {24, 86, 416, 102}, fontSmall, colorMuted, 0},
      {"relay.example:40001", {38, 106, 402, 154}, fontMono, colorText, 0x8024},
      {"Copy address", {24, 168, 416, 212}, fontButton, colorWhite, 0x25},
      {"Keep this window open while connected.", {24, 222, 416, 242}, fontSmall, colorMuted, 0},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const DrawOp op = textOp(ops, i);
    EXPECT_EQ(op.text, want[i].text);
    EXPECT_EQ(op.rect, want[i].band) << want[i].text;
    EXPECT_EQ(op.font, want[i].font) << want[i].text;
    EXPECT_EQ(op.textColour, want[i].colour) << want[i].text;
    EXPECT_EQ(op.format, want[i].format) << want[i].text;
    EXPECT_EQ(op.bkMode, win::TRANSPARENT);
  }
  const auto field = opsNamed("RoundRect");
  ASSERT_GE(field.size(), 1u);
  // The address field's fill is the first rounded rectangle; the address text sits 14 pixels
  // inside it on each side (38 to 402 within 24 to 416).
  EXPECT_EQ(field[0].rect, (win::Rect{24, 106, 416, 154}));
  const auto dot = opsNamed("Ellipse");
  ASSERT_EQ(dot.size(), 1u);
  // A 7-pixel dot at x 24, left of the status text that starts at x 38.
  EXPECT_EQ(dot[0].rect, (win::Rect{24, 62, 31, 69}));
}

// Kinds outside the enumeration, here -1 and 5, get the neutral colour like stopped.
TEST_F(View, DotColourFollowsTheStatusKind) {
  struct {
    StatusKind kind;
    win::ColorRef colour;
  } const cases[] = {
      {StatusKind::connecting, colorAccent},     {StatusKind::online, colorSuccess},
      {StatusKind::warning, colorWarning},       {StatusKind::failed, colorError},
      {StatusKind::stopped, colorNeutral},       {static_cast<StatusKind>(-1), colorNeutral},
      {static_cast<StatusKind>(5), colorNeutral}};
  for (const auto& c : cases) {
    setStatus(c.kind, "x");
    frame();
    const auto dot = opsNamed("Ellipse");
    ASSERT_EQ(dot.size(), 1u);
    EXPECT_EQ(dot[0].brush, c.colour) << static_cast<int>(c.kind);
    EXPECT_EQ(dot[0].pen, c.colour) << static_cast<int>(c.kind);
  }
}

TEST_F(View, StatusLineFallsBackOnlyWhileNoTextWasEverStored) {
  // Before any setStatus the status line shows the fallback; a stored empty text is then drawn as
  // empty.
  EXPECT_EQ(textOp(frame(), 1).text, "Connecting");
  setStatus(StatusKind::warning, "");
  EXPECT_EQ(textOp(frame(), 1).text, "");
  setStatus(StatusKind::warning, "Online \xE2\x80\x94 USB Redirector is not running");
  EXPECT_EQ(textOp(frame(), 1).text, "Online \xE2\x80\x94 USB Redirector is not running");
}

TEST_F(View, NoAddressShowsWaitingInTheMutedColour) {
  for (bool stored : {false, true}) {
    if (stored) setEndpoint("");
    const DrawOp op = textOp(frame(), 3);
    EXPECT_EQ(op.text, "Waiting...");
    EXPECT_EQ(op.textColour, colorMuted);
  }
}

// The copied state beats both hover and pressed. The deadline is exclusive: at 1499 ms of 1500 the
// button still says Copied; at 1500 ms it is back. After that, pressed beats hover, and hover
// beats the plain accent.
TEST_F(View, CopiedFeedbackWinsOverThePointerUntilItsDeadline) {
  copyHover = copyPressed = true;
  copiedUntil = ManualClock::now + std::chrono::milliseconds(1500);

  ManualClock::now += std::chrono::milliseconds(1499);
  auto ops = frame();
  EXPECT_EQ(textOp(ops, 4).text, "Copied");
  EXPECT_EQ(buttonShape(ops).brush, colorSuccess);

  ManualClock::now += std::chrono::milliseconds(1);  // at the deadline itself: over
  ops = frame();
  EXPECT_EQ(textOp(ops, 4).text, "Copy address");
  EXPECT_EQ(buttonShape(ops).brush, colorAccentPressed);

  copyPressed = false;
  EXPECT_EQ(buttonShape(frame()).brush, colorAccentHover);
  copyHover = false;
  EXPECT_EQ(buttonShape(frame()).brush, colorAccent);
}

TEST_F(View, ButtonRectangleIsRecordedForHitTesting) {
  EXPECT_EQ(copyButtonRect, (win::Rect{24, 168, 416, 212}));  // the first frame, when shown
  // Cleared so the check proves the next frame writes the rectangle again.
  copyButtonRect = {};
  const auto ops = frame();
  EXPECT_EQ(copyButtonRect, buttonShape(ops).rect);
}

TEST_F(View, HigherDpiWindowPaintsTheScaledLayout) {
  // fresh() drops the window SetUp made and resets the fake, so the new window is created at 120
  // DPI.
  fresh();
  fake().setDpi(120);
  window_ = createMainWindow();
  const auto ops = frame();
  // At 120 DPI the factor is 1.25: the 440 by 260 client becomes 550 by 325, and the button at 24,
  // 168, 416, 212 becomes 30, 210, 520, 265.
  EXPECT_EQ(copyButtonRect, (win::Rect{30, 210, 520, 265}));
  EXPECT_EQ(opsNamed("BitBlt")[0].rect, (win::Rect{0, 0, 550, 325}));
  EXPECT_EQ(opsNamed("Ellipse")[0].rect, (win::Rect{30, 77, 38, 85}));
  EXPECT_EQ(textOp(ops, 0).rect, (win::Rect{30, 35, 520, 65}));
  EXPECT_EQ(textOp(ops, 5).rect, (win::Rect{30, 277, 520, 302}));
}

}  // namespace
}  // namespace tessavo::ui
