/*
 * Drives the main window's procedure with scripted mouse and keyboard messages and checks when the
 * address is copied, the copyHover and copyPressed flags, mouse capture, cursor shape and how many
 * repaints were asked for. The Input fixture creates the main window, confirms the copy button's
 * rectangle at 96 DPI, stores an address and clears the fake's call log, so each test counts only
 * its own calls. deliver turns an Event into the matching window message. A copy is counted as a
 * call to OpenClipboard, and a repaint as a call to InvalidateRect.
 */
#include "ui/input.h"

#include "tests/unit/ui/ui_fixture.h"
#include "ui/window.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

// The copy button at 96 DPI: x 24 to 415, y 168 to 211.
constexpr std::int32_t kInX = 100, kInY = 190;
// y 100 lies above the button's top at 168, so this point is off the button.
constexpr std::int32_t kOutX = 100, kOutY = 100;

// Virtual-key code of Shift; deliver sets its state in the fake before each key message.
constexpr std::int32_t kVkShift = 0x10;
// Bit flags for a key Event's y, combined as kCtrl | kShift.
constexpr int kCtrl = 1, kShift = 2;

// One scripted input: kind picks the message deliver sends, and for mouse events x and y are
// client coordinates.
struct Event {
  enum Kind { move, down, up, key } kind;
  std::int32_t x = 0, y = 0;  // key: x is the virtual key, y the modifiers held
};
// Builders that keep each case readable as a list of events; Key puts the virtual key in x and the
// modifier bits in y.
Event Move(std::int32_t x, std::int32_t y) {
  return {Event::move, x, y};
}
Event Down(std::int32_t x, std::int32_t y) {
  return {Event::down, x, y};
}
Event Up(std::int32_t x, std::int32_t y) {
  return {Event::up, x, y};
}
Event Key(std::int32_t vk, int modifiers) {
  return {Event::key, vk, modifiers};
}

class Input : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    window_ = createMainWindow();  // its first frame places the button
    // Right and bottom are exclusive, so {24, 168, 416, 212} covers x 24 to 415 and y 168 to 211.
    ASSERT_EQ(copyButtonRect, (win::Rect{24, 168, 416, 212}));
    setEndpoint("relay.example:40001");
    // Drops the calls made by creation and setEndpoint, so the counts in each test start from
    // zero.
    fake().reset();
  }

  // Every handled message must return 0. The down message passes 1 as wParam, the left-button flag
  // that MK_LBUTTON names.
  void deliver(const Event& e) {
    switch (e.kind) {
      case Event::move:
        EXPECT_EQ(wndProc(window_, win::WM_MOUSEMOVE, 0, pointParam(e.x, e.y)), 0);
        break;
      case Event::down:
        EXPECT_EQ(wndProc(window_, win::WM_LBUTTONDOWN, 1, pointParam(e.x, e.y)), 0);
        break;
      case Event::up:
        EXPECT_EQ(wndProc(window_, win::WM_LBUTTONUP, 0, pointParam(e.x, e.y)), 0);
        break;
      case Event::key:
        // Modifiers do not travel in WM_KEYDOWN, so they are stored as key state in the fake
        // before the key is sent.
        fake().setKeyDown(win::VK_CONTROL, (e.y & kCtrl) != 0);
        fake().setKeyDown(kVkShift, (e.y & kShift) != 0);
        EXPECT_EQ(wndProc(window_, win::WM_KEYDOWN, static_cast<win::WParam>(e.x), 0), 0);
        break;
    }
  }

  win::Handle window_ = 0;
};

// repaints counts InvalidateRect. For "press and release on it": hover 1, press 1, release 1, and
// the successful copy 1, giving 4. A double click is 1 + 3 + 3 = 7. "press without a move first"
// gives 3 and leaves hover false, because only a move sets it.
TEST_F(Input, EventSequences) {
  struct {
    const char* what;
    std::vector<Event> events;
    std::size_t copies;
    bool hover, pressed;
    bool captured;
    std::size_t repaints;
  } const cases[] = {
      {"move onto the button", {Move(kInX, kInY)}, 0, true, false, false, 1},
      {"moves on the button repaint once",
       {Move(kInX, kInY), Move(kInX + 5, kInY)},
       0,
       true,
       false,
       false,
       1},
      {"move off again", {Move(kInX, kInY), Move(kOutX, kOutY)}, 0, false, false, false, 2},
      {"press and release on it",
       {Move(kInX, kInY), Down(kInX, kInY), Up(kInX, kInY)},
       1,
       true,
       false,
       false,
       4},
      {"press without a move first", {Down(kInX, kInY), Up(kInX, kInY)}, 1, false, false, false, 3},
      {"press, leave, return, release",
       {Move(kInX, kInY), Down(kInX, kInY), Move(kOutX, kOutY), Move(kInX, kInY), Up(kInX, kInY)},
       0,
       true,
       false,
       false,
       6},
      {"press, leave the window, release outside",
       {Move(kInX, kInY), Down(kInX, kInY), Move(-40, -3), Up(-40, -3)},
       0,
       false,
       false,
       false,
       5},
      {"release off the button",
       {Move(kInX, kInY), Down(kInX, kInY), Up(kOutX, kOutY)},
       0,
       true,
       false,
       false,
       3},
      {"press outside, move on, release",
       {Down(kOutX, kOutY), Move(kInX, kInY), Up(kInX, kInY)},
       0,
       true,
       false,
       false,
       2},
      {"double click: two presses, two releases",
       {Move(kInX, kInY), Down(kInX, kInY), Up(kInX, kInY), Down(kInX, kInY), Up(kInX, kInY)},
       2,
       true,
       false,
       false,
       7},
      {"held press", {Move(kInX, kInY), Down(kInX, kInY)}, 0, true, true, true, 2},
      {"Ctrl+C", {Key(0x43, kCtrl)}, 1, false, false, false, 1},
      {"Ctrl+Shift+C: Shift makes no difference",
       {Key(0x43, kCtrl | kShift)},
       1,
       false,
       false,
       false,
       1},
      {"C alone", {Key(0x43, 0)}, 0, false, false, false, 0},
      {"Shift+C", {Key(0x43, kShift)}, 0, false, false, false, 0},
      {"Ctrl+V", {Key(0x56, kCtrl)}, 0, false, false, false, 0},
      {"key repeat copies again",
       {Key(0x43, kCtrl), Key(0x43, kCtrl), Key(0x43, kCtrl)},
       3,
       false,
       false,
       false,
       3},
      {"Ctrl+C while the button is held",
       {Move(kInX, kInY), Down(kInX, kInY), Key(0x43, kCtrl)},
       1,
       true,
       true,
       true,
       3},
      {"a release with no press still repaints", {Up(kOutX, kOutY)}, 0, false, false, false, 1},
      // Edges: left and top belong to the button, right and bottom do not.
      {"top-left corner is on it", {Move(24, 168)}, 0, true, false, false, 1},
      {"right edge is off it", {Move(416, 190)}, 0, false, false, false, 0},
      {"bottom edge is off it", {Move(100, 212)}, 0, false, false, false, 0},
      {"last pixel is on it", {Down(415, 211), Up(415, 211)}, 1, false, false, false, 3},
  };
  // Every case reuses the window from SetUp, so the flags are cleared by hand and the call log is
  // reset before the events are sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    copyHover = copyPressed = false;
    fake().reset();
    for (const Event& e : c.events) deliver(e);
    EXPECT_EQ(fake().count("OpenClipboard"), c.copies);
    EXPECT_EQ(copyHover, c.hover);
    EXPECT_EQ(copyPressed, c.pressed);
    EXPECT_EQ(fake().capture() == window_, c.captured);
    EXPECT_EQ(fake().count("InvalidateRect"), c.repaints);
  }
}

// The loop keeps the last index of each name, so this checks that ReleaseCapture comes before
// OpenClipboard in a single click.
TEST_F(Input, EveryReleaseGivesUpTheCaptureFirst) {
  deliver(Down(kInX, kInY));
  EXPECT_EQ(fake().capture(), window_);
  deliver(Up(kInX, kInY));
  const auto calls = fake().calls();
  ASSERT_FALSE(calls.empty());
  std::size_t release = 0, open = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "ReleaseCapture") release = i;
    if (calls[i].name == "OpenClipboard") open = i;
  }
  EXPECT_LT(release, open);
  EXPECT_EQ(fake().capture(), 0u);
}

// An empty rectangle contains no point, not even (0, 0), so nothing hovers or copies, and the
// cursor stays the arrow.
TEST_F(Input, NoButtonBeforeTheFirstFrame) {
  copyButtonRect = {};
  for (const Event& e : {Move(0, 0), Down(0, 0), Up(0, 0), Move(kInX, kInY)}) deliver(e);
  EXPECT_EQ(fake().count("OpenClipboard"), 0u);
  EXPECT_FALSE(copyHover);
  EXPECT_EQ(fake().cursor(), FakeWin32::cursorHandle(win::IDC_ARROW));
}

TEST_F(Input, PointerShapeFollowsTheButton) {
  deliver(Move(kInX, kInY));
  EXPECT_EQ(fake().cursor(), FakeWin32::cursorHandle(win::IDC_HAND));
  // lParam 0x02000001 holds HTCLIENT (1) in its low word and WM_MOUSEMOVE (0x200) in its high
  // word. Over the button the message is handled itself, returning 1 without calling
  // DefWindowProcW.
  EXPECT_EQ(wndProc(window_, win::WM_SETCURSOR, window_, 0x02000001), 1);
  EXPECT_EQ(fake().count("DefWindowProcW"), 0u);
  EXPECT_EQ(fake().cursor(), FakeWin32::cursorHandle(win::IDC_HAND));

  deliver(Move(kOutX, kOutY));
  EXPECT_EQ(fake().cursor(), FakeWin32::cursorHandle(win::IDC_ARROW));
  // Off the button the message goes to the default procedure, and its result is returned
  // unchanged.
  EXPECT_EQ(wndProc(window_, win::WM_SETCURSOR, window_, 0x02000001),
            FakeWin32::defaultResult(win::WM_SETCURSOR));
  for (const auto& c : fake().callsTo("LoadCursorW")) EXPECT_EQ(c.args[0], 0);  // system cursors
}

TEST_F(Input, LeavingTheWindowEndsTheHoverLook) {
  deliver(Move(kInX, kInY));
  // The first move asks to be told when the pointer leaves; later ones do not ask again.
  const auto track = fake().callsTo("TrackMouseEvent");
  ASSERT_EQ(track.size(), 1u);
  // The arguments are the structure size, the TME_LEAVE flag, the window and a hover time of 0.
  EXPECT_EQ(track[0].args,
            (std::vector<std::int64_t>{24, win::TME_LEAVE, static_cast<std::int64_t>(window_), 0}));
  deliver(Move(kInX + 1, kInY));
  EXPECT_EQ(fake().count("TrackMouseEvent"), 1u);
  EXPECT_TRUE(copyHover);

  // Straight from the button out of the window: no client move comes, the leave does.
  fake().reset();
  // WM_MOUSELEAVE clears the hover and repaints without falling through to DefWindowProcW.
  EXPECT_EQ(wndProc(window_, win::WM_MOUSELEAVE, 0, 0), 0);
  EXPECT_FALSE(copyHover);
  EXPECT_EQ(fake().count("InvalidateRect"), 1u);
  EXPECT_EQ(fake().count("DefWindowProcW"), 0u);
  // Over the title bar the pointer is the system's again.
  EXPECT_EQ(wndProc(window_, win::WM_SETCURSOR, window_, 0x02000002),
            FakeWin32::defaultResult(win::WM_SETCURSOR));

  // Coming back asks again.
  deliver(Move(kInX, kInY));
  // The log was reset before the leave, so this single call is a new request made after the leave.
  EXPECT_EQ(fake().count("TrackMouseEvent"), 1u);
  EXPECT_TRUE(copyHover);
}

TEST_F(Input, LosingTheCaptureCancelsAHeldPress) {
  deliver(Move(kInX, kInY));
  deliver(Down(kInX, kInY));
  ASSERT_TRUE(copyPressed);
  fake().reset();
  // Another window took the capture (a system dialog, Alt+Tab): the press is over.
  EXPECT_EQ(wndProc(window_, win::WM_CAPTURECHANGED, 0, 0x9999), 0);
  EXPECT_FALSE(copyPressed);
  EXPECT_EQ(fake().count("InvalidateRect"), 1u);
  // The later release finds no press, so nothing is copied.
  deliver(Up(kInX, kInY));
  EXPECT_EQ(fake().count("OpenClipboard"), 0u);
}

TEST_F(Input, AClickSurvivesItsOwnCaptureRelease) {
  // Releasing the capture sends WM_CAPTURECHANGED inside ReleaseCapture (the fake does so for
  // the windows it made); the click was decided before.
  fresh();
  window_ = createMainWindow();
  setEndpoint("relay.example:40001");
  deliver(Move(kInX, kInY));
  deliver(Down(kInX, kInY));
  // The release must read the pressed flag before ReleaseCapture, because the capture change that
  // call sends clears the flag.
  deliver(Up(kInX, kInY));
  EXPECT_EQ(fake().count("OpenClipboard"), 1u);
  EXPECT_FALSE(copyPressed);
}

TEST_F(Input, PositionsAreSignedSixteenBitHalves) {
  struct {
    win::LParam lParam;
    std::int32_t x, y;
  } const cases[] = {
      {0x00BE0064, 100, 190},
      {0xFFFDFFD8, -40, -3},
      {0x7FFF8000, -32768, 32767},
      {static_cast<win::LParam>(0xFFFFFFFF00010002ULL), 2, 1},  // upper bits are not part of it
  };
  // Worked example: 0x7FFF8000 has low word 0x8000, which is -32768 as a signed x, and high word
  // 0x7FFF, which is 32767 as y.
  for (const auto& c : cases) {
    const ClientPoint p = pointFromLParam(c.lParam);
    EXPECT_EQ(p.x, c.x) << std::hex << c.lParam;
    EXPECT_EQ(p.y, c.y) << std::hex << c.lParam;
  }
}

}  // namespace
}  // namespace tessavo::ui
