#include "ui/window.h"

#include "app/lifecycle.h"
#include "tests/unit/ui/ui_fixture.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

using Args = std::vector<std::int64_t>;

class Window : public UiTest {
 protected:
  // The size of the fake's frame around a client area.
  static win::Rect outer(std::int32_t x, std::int32_t y, std::int32_t cw, std::int32_t ch) {
    return {x, y, x + cw + 2 * FakeWin32::kFrameSide,
            y + ch + FakeWin32::kFrameTop + FakeWin32::kFrameBottom};
  }
};

TEST_F(Window, ClassAndWindowAreMadeAsDeclared) {
  const win::Handle window = createMainWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(mainWindow().load(), window);

  const auto reg = fake().callsTo("RegisterClassExW");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].text, "TessavoWnd");
  // instance, cursor, background brush, class style
  EXPECT_EQ(reg[0].args[0], static_cast<std::int64_t>(FakeWin32::kModule));
  EXPECT_EQ(reg[0].args[1], static_cast<std::int64_t>(FakeWin32::cursorHandle(win::IDC_ARROW)));
  const auto brush = fake().object(static_cast<win::Handle>(reg[0].args[2]));
  ASSERT_TRUE(brush.has_value());
  EXPECT_EQ(brush->colour, colorBackground);
  EXPECT_EQ(reg[0].args[3], 0);  // no double-click messages
  EXPECT_EQ(fake().callsTo("LoadCursorW")[0].args, (Args{0, 32512}));

  const auto create = fake().callsTo("CreateWindowExW");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].text, "TessavoWnd|Tessavo");
  // Created at the unscaled size; WM_CREATE resizes it before it is shown.
  const win::Rect first = outer(180, 140, 440, 260);
  EXPECT_EQ(create[0].args,
            (Args{0, 0x00CA0000, 180, 140, first.Right - first.Left, first.Bottom - first.Top, 0, 0,
                  static_cast<std::int64_t>(FakeWin32::kModule), 0}));
  for (const auto& adjust : fake().callsTo("AdjustWindowRectEx")) {
    EXPECT_EQ(Args(adjust.args.begin() + 4, adjust.args.end()), (Args{0x00CA0000, 0, 0}));
  }
  EXPECT_EQ(fake().callsTo("ShowWindow")[0].args, (Args{static_cast<std::int64_t>(window), 1}));
  EXPECT_EQ(fake().count("UpdateWindow"), 1u);
  EXPECT_TRUE(fake().windowVisible(window));
}

TEST_F(Window, CreationSizesTheClientAreaForTheWindowsDpi) {
  struct {
    std::uint32_t reported;
    bool haveGetDpi;
    std::int64_t dpi;
    std::int32_t width, height;
    std::int64_t titleHeight;
  } const cases[] = {
      {96, true, 96, 440, 260, -18},   {120, true, 120, 550, 325, -22},
      {144, true, 144, 660, 390, -27}, {192, true, 192, 880, 520, -36},
      {144, false, 96, 440, 260, -18},  // no GetDpiForWindow: the 96-DPI layout
      {0, true, 96, 440, 260, -18},     // a DPI of 0 is no DPI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reported << (c.haveGetDpi ? "" : " missing"));
    fresh();
    fake().setDpi(c.reported);
    fake().setMissing("GetDpiForWindow", !c.haveGetDpi);
    const win::Handle window = createMainWindow();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(currentDpi, c.dpi);
    EXPECT_EQ(fake().clientRect(window), (win::Rect{0, 0, c.width, c.height}));
    // The window keeps its place; only its size changes.
    EXPECT_EQ(fake().windowRect(window), outer(180, 140, c.width, c.height));
    const auto pos = fake().callsTo("SetWindowPos");
    ASSERT_EQ(pos.size(), 1u);
    const win::Rect o = outer(0, 0, c.width, c.height);
    EXPECT_EQ(pos[0].args, (Args{static_cast<std::int64_t>(window), 0, 0, 0, o.Right, o.Bottom,
                                 win::SWP_NOMOVE | win::SWP_NOZORDER}));
    // The fonts match the DPI, and were made before the window was resized.
    EXPECT_EQ(fake().callsTo("CreateFontW")[0].args[0], c.titleHeight);
    EXPECT_EQ(fake().liveCount(GdiKind::font), 5u);
  }
}

TEST_F(Window, DarkTitleAsksUnderBothAttributeNumbers) {
  const win::Handle window = createMainWindow();
  const auto calls = fake().callsTo("DwmSetWindowAttribute");
  ASSERT_EQ(calls.size(), 2u);
  const auto w = static_cast<std::int64_t>(window);
  EXPECT_EQ(calls[0].args, (Args{w, 20, 1, 4}));
  EXPECT_EQ(calls[1].args, (Args{w, 19, 1, 4}));
  EXPECT_EQ(fake().count("SetProcessDPIAware"), 1u);
}

TEST_F(Window, MissingOptionalFunctionsAreSkipped) {
  for (const char* name : {"DwmSetWindowAttribute", "SetProcessDPIAware", "GetDpiForWindow"}) {
    fake().setMissing(name, true);
  }
  const win::Handle window = createMainWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(fake().clientRect(window), (win::Rect{0, 0, 440, 260}));
  EXPECT_EQ(fake().count("DwmSetWindowAttribute") + fake().count("SetProcessDPIAware") +
                fake().count("GetDpiForWindow"),
            0u);
}

TEST_F(Window, MessageTable) {
  const win::Handle w = createMainWindow();
  ASSERT_NE(w, 0u);
  // Listed messages answer for themselves and never reach the default path.
  struct {
    std::uint32_t message;
    win::LResult result;
  } const handled[] = {
      {win::WM_ERASEBKGND, 1}, {win::WM_PAINT, 0},          {win::WM_KEYDOWN, 0},
      {win::WM_MOUSEMOVE, 0},  {win::WM_LBUTTONDOWN, 0},    {win::WM_LBUTTONUP, 0},
      {win::WM_MOUSELEAVE, 0}, {win::WM_CAPTURECHANGED, 0}, {win::WM_TIMER, 0},
  };
  for (const auto& h : handled) {
    EXPECT_EQ(wndProc(w, h.message, 0x41, pointParam(1, 1)), h.result) << h.message;
  }
  EXPECT_EQ(fake().count("DefWindowProcW"), 0u);

  // Everything else, WM_SETCURSOR away from the button among it, gets exactly what the default
  // path does with the same four values.
  const std::uint32_t others[] = {win::WM_CHAR,
                                  win::WM_SYSKEYDOWN,
                                  win::WM_KEYUP,
                                  win::WM_LBUTTONDBLCLK,
                                  win::WM_SETCURSOR,
                                  0x0084,
                                  0x8000};
  for (std::uint32_t m : others) {
    const win::WParam wp = 0xABC0 + m;
    const win::LParam lp = -static_cast<win::LParam>(m) * 3;
    EXPECT_EQ(wndProc(w, m, wp, lp), FakeWin32::defaultResult(m)) << m;
    const auto calls = fake().callsTo("DefWindowProcW");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args,
              (Args{static_cast<std::int64_t>(w), m, static_cast<std::int64_t>(wp), lp}));
  }
  EXPECT_EQ(fake().count("DefWindowProcW"), std::size(others));
  EXPECT_EQ(fake().count("PostQuitMessage"), 0u);

  EXPECT_EQ(wndProc(w, win::WM_CREATE, 0, 0), 0);
  EXPECT_EQ(wndProc(w, win::WM_CLOSE, 0, 0), 0);  // destroys the window: WM_DESTROY
  EXPECT_FALSE(fake().windowAlive(w));
  EXPECT_EQ(fake().callsTo("PostQuitMessage").at(0).args, (Args{0}));
  EXPECT_EQ(fake().count("DefWindowProcW"), std::size(others));
}

// Moved to a display of another DPI: the new DPI, fonts remade for it (the old ones deleted), and
// the window placed and sized as Windows suggests.
TEST_F(Window, DpiChangeTakesTheNewDpiRemakesTheFontsAndTakesTheSuggestedRectangle) {
  const win::Handle w = createMainWindow();
  ASSERT_NE(w, 0u);
  fake().clearDrawOps();
  const std::size_t deletesBefore = fake().count("DeleteObject");
  const std::size_t fontsBefore = fake().count("CreateFontW");
  win::Rect suggested = outer(1400, 200, 660, 390);
  EXPECT_EQ(
      wndProc(w, win::WM_DPICHANGED, (144 << 16) | 144, reinterpret_cast<win::LParam>(&suggested)),
      0);
  EXPECT_EQ(currentDpi, 144);
  const auto pos = fake().callsTo("SetWindowPos");
  ASSERT_EQ(pos.size(), 2u);  // the one of WM_CREATE, then this one
  EXPECT_EQ(pos[1].args,
            (Args{static_cast<std::int64_t>(w), 0, 1400, 200, suggested.Right - suggested.Left,
                  suggested.Bottom - suggested.Top, win::SWP_NOZORDER | win::SWP_NOACTIVATE}));
  EXPECT_EQ(fake().windowRect(w), suggested);
  EXPECT_EQ(fake().clientRect(w), (win::Rect{0, 0, 660, 390}));
  // Five fonts at the new size; the five old ones are gone.
  EXPECT_EQ(fake().count("CreateFontW"), fontsBefore + 5);
  EXPECT_EQ(fake().callsTo("CreateFontW")[fontsBefore].args[0], -27);
  EXPECT_EQ(fake().liveCount(GdiKind::font), 5u);
  EXPECT_EQ(fake().count("DeleteObject"), deletesBefore + 5);
  EXPECT_GE(fake().count("InvalidateRect"), 1u);
  // The next frame lays the view out for 144 DPI: the button moved with it.
  fake().send(w, win::WM_PAINT, 0, 0);
  EXPECT_EQ(copyButtonRect.Right, scaleAt(416, 144));
}

TEST_F(Window, DestroyDeletesTheFontsAndPostsQuit) {
  const win::Handle w = createMainWindow();
  EXPECT_EQ(wndProc(w, win::WM_DESTROY, 0, 0), 0);
  EXPECT_EQ(fake().liveCount(GdiKind::font), 0u);
  EXPECT_EQ(fontTitle, 0u);
  EXPECT_EQ(fake().liveCount(GdiKind::brush), 1u);  // the class brush stays
  EXPECT_EQ(fake().callsTo("PostQuitMessage").at(0).args, (Args{0}));
}

TEST_F(Window, ClosingCancelsTheTunnelBeforeTheWindowGoesAndEndsTheLoop) {
  setTunnelRunnerForTests([](const ContextPtr&) {});
  startApp();
  fake().reset();  // forget startApp's stores
  const auto watch = appContext()->onCancel([] { FakeWin32::get().record("appCancel", {}); });
  fake().setIdle([] { FakeWin32::get().postMessage(mainWindow().load(), win::WM_CLOSE, 0, 0); });

  EXPECT_EQ(runGUI(), 0);
  EXPECT_TRUE(appContext()->done());
  std::vector<std::string> order;
  for (const auto& c : fake().calls()) {
    if (c.name == "appCancel" || c.name == "DestroyWindow" || c.name == "PostQuitMessage") {
      order.push_back(c.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"appCancel", "DestroyWindow", "PostQuitMessage"}));
  // Every frame on the way left nothing but the fonts (now deleted) and the class brush.
  EXPECT_EQ(fake().liveObjects().size(), 1u);
  EXPECT_EQ(fake().liveDcs(), 0u);
}

TEST_F(Window, NoWindowMeansNoLoopAndAFailureStatus) {
  struct {
    const char* failing;
    bool created;  // whether CreateWindowExW was tried
  } const cases[] = {{"RegisterClassExW", false}, {"CreateWindowExW", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    fresh();
    fake().setFails(c.failing, true);
    EXPECT_EQ(runGUI(), kExitNoWindow);
    EXPECT_EQ(fake().count("CreateWindowExW"), c.created ? 1u : 0u);
    EXPECT_EQ(fake().count("GetMessageW"), 0u);
    EXPECT_EQ(fake().count("ShowWindow"), 0u);
    EXPECT_EQ(mainWindow().load(), 0u);
  }
  // The unused class brush is not left behind when the class could not be registered.
  fresh();
  fake().setFails("RegisterClassExW", true);
  runGUI();
  EXPECT_EQ(fake().liveCount(GdiKind::brush), 0u);
}

TEST_F(Window, FailingMessageLoopIsNotReportedAsAClose) {
  fake().setFails("GetMessageW", true);
  EXPECT_EQ(runGUI(), kExitLoopFailed);
  EXPECT_EQ(fake().count("DispatchMessageW"), 0u);
}

TEST_F(Window, RepaintRequestsFromTheTunnelLeadToFrames) {
  int idles = 0;
  fake().setIdle([&idles] {
    if (++idles == 1) {
      setStatus(StatusKind::online, "Online");  // invalidates: the loop paints before idling again
    } else {
      FakeWin32::get().postMessage(mainWindow().load(), win::WM_CLOSE, 0, 0);
    }
  });
  EXPECT_EQ(runGUI(), 0);
  EXPECT_EQ(fake().count("BeginPaint"), 2u);  // first showing, then the status change
  EXPECT_EQ(fake().count("EndPaint"), 2u);
  EXPECT_EQ(fake().count("TranslateMessage"), fake().count("DispatchMessageW"));
}

}  // namespace
}  // namespace tessavo::ui
