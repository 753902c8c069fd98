#include "ui/clipboard.h"

#include <cstring>

#include "tests/unit/ui/ui_fixture.h"
#include "ui/window.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

using namespace std::chrono_literals;

constexpr win::Handle kWindow = 0x5150;

std::vector<std::uint8_t> unicodeBlock(std::u16string_view text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

class Clipboard : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    mainWindow().store(kWindow);
  }
};

TEST_F(Clipboard, CopiesTheAddressAsTheOnlyUnicodeTextItem) {
  fake().putClipboardTextElsewhere(u"earlier");
  // "ü𝄞:1" is 8 bytes of UTF-8 but 5 UTF-16 code units: the block holds 6 units.
  const std::string text = "\xC3\xBC\xF0\x9D\x84\x9E:1";
  EXPECT_FALSE(setClipboard(text));
  EXPECT_EQ(fake().callsTo("OpenClipboard")[0].args, (std::vector<std::int64_t>{kWindow}));
  EXPECT_EQ(fake().callsTo("GlobalAlloc")[0].args, (std::vector<std::int64_t>{2, 12}));
  EXPECT_EQ(fake().callsTo("SetClipboardData")[0].args[0], 13);
  const auto content = fake().clipboardContent();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content.at(win::CF_UNICODETEXT), unicodeBlock(u"\u00FC\U0001D11E:1"));
  EXPECT_EQ(fake().clipboardCloses(), 1u);
  EXPECT_FALSE(fake().clipboardOpen());
  EXPECT_EQ(fake().programBlocks(), 0u);  // the block is the system's now
  EXPECT_EQ(fake().count("GlobalFree"), 0u);
}

TEST_F(Clipboard, EachFailingStepClosesOnceAndFreesWhatItStillOwns) {
  // The block is made and filled before the clipboard is opened and emptied: only a block the
  // system refuses can cost the user what the clipboard held.
  struct {
    const char* failing;
    const char* error;
    bool opened;     // the clipboard was opened (and must be closed once)
    bool emptied;    // the earlier content is gone
    bool allocated;  // a block was made (and must not be left behind)
  } const cases[] = {
      {"OpenClipboard", "clipboard", false, false, true},
      {"GlobalAlloc", "alloc", false, false, false},
      {"GlobalLock", "alloc", false, false, true},
      {"SetClipboardData", "set", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    fresh();
    mainWindow().store(kWindow);
    fake().putClipboardTextElsewhere(u"earlier");
    fake().setFails(c.failing, true);
    const Error err = setClipboard("relay.example:40001");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(fake().count("CloseClipboard"), c.opened ? 1u : 0u);
    EXPECT_FALSE(fake().clipboardOpen());
    EXPECT_EQ(fake().count("EmptyClipboard"), c.opened ? 1u : 0u);
    EXPECT_EQ(fake().clipboardContent().empty(), c.emptied);
    EXPECT_EQ(fake().callsTo("GlobalAlloc")[0].args, (std::vector<std::int64_t>{2, 40}));
    if (!c.emptied) {
      EXPECT_EQ(fake().clipboardContent().at(win::CF_UNICODETEXT), unicodeBlock(u"earlier"));
    }
    EXPECT_EQ(fake().count("GlobalFree"), c.allocated ? 1u : 0u);
    EXPECT_EQ(fake().programBlocks(), 0u);
    EXPECT_EQ(fake().faults(), std::vector<std::string>{});
  }
}

TEST_F(Clipboard, TextWithANulNeverTouchesTheClipboard) {
  EXPECT_TRUE(setClipboard(std::string_view("a\0b", 3)));
  EXPECT_EQ(fake().count("OpenClipboard"), 0u);
}

TEST_F(Clipboard, NothingHappensWithoutAnAddress) {
  setStatus(StatusKind::online, "Online");
  for (bool stored : {false, true}) {
    if (stored) setEndpoint("");
    fake().reset();
    copyEndpoint();
    EXPECT_TRUE(fake().calls().empty());
    EXPECT_EQ(copiedUntil, FeedbackClock::time_point{});
    EXPECT_EQ(statusKind(), StatusKind::online);
  }
}

TEST_F(Clipboard, FailureShowsCouldNotCopyAndStartsNoFeedback) {
  setEndpoint("relay.example:40001");
  setStatus(StatusKind::online, "Online");
  fake().reset();
  fake().setClipboardHeldElsewhere(true);
  copyEndpoint();
  EXPECT_EQ(statusKind(), StatusKind::warning);
  EXPECT_EQ(*statusText(), "Could not copy");
  EXPECT_EQ(copiedUntil, FeedbackClock::time_point{});
  EXPECT_EQ(fake().count("InvalidateRect"), 1u);  // the status change's own repaint

  // A passing message: the next successful copy brings the earlier status back at once.
  EXPECT_EQ(fake().timer(kWindow, kCopyFailureTimer), 4000u);
  fake().setClipboardHeldElsewhere(false);
  copyEndpoint();
  EXPECT_EQ(statusKind(), StatusKind::online);
  EXPECT_EQ(*statusText(), "Online");
  EXPECT_EQ(copiedUntil, ManualClock::now + 1500ms);
  EXPECT_FALSE(fake().timer(kWindow, kCopyFailureTimer));
}

TEST_F(Clipboard, CouldNotCopyPassesWhenItsTimerFires) {
  struct {
    const char* what;
    int failures;
    bool tunnelReportsMeanwhile;  // the tunnel stores a status while the message shows
  } const cases[] = {
      {"one failure", 1, false},
      {"failures in a row keep the status from before the first", 3, false},
      {"news from the tunnel is not overwritten", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    mainWindow().store(kWindow);
    setEndpoint("relay.example:40001");
    setStatus(StatusKind::warning, "Online \u2014 USB Redirector is not running");
    fake().setClipboardHeldElsewhere(true);
    for (int i = 0; i < c.failures; ++i) copyEndpoint();
    EXPECT_EQ(*statusText(), "Could not copy");
    if (c.tunnelReportsMeanwhile) setStatus(StatusKind::failed, "Connection to the relay was lost");
    // The window procedure takes the timer's message on the window thread.
    EXPECT_EQ(wndProc(kWindow, win::WM_TIMER, kCopyFailureTimer, 0), 0);
    EXPECT_FALSE(fake().timer(kWindow, kCopyFailureTimer));
    if (c.tunnelReportsMeanwhile) {
      EXPECT_EQ(statusKind(), StatusKind::failed);
      EXPECT_EQ(*statusText(), "Connection to the relay was lost");
    } else {
      EXPECT_EQ(statusKind(), StatusKind::warning);
      EXPECT_EQ(*statusText(), "Online \u2014 USB Redirector is not running");
    }
    // A stray timer message later changes nothing.
    setStatus(StatusKind::online, "Online");
    wndProc(kWindow, win::WM_TIMER, kCopyFailureTimer, 0);
    EXPECT_EQ(*statusText(), "Online");
  }
}

TEST_F(Clipboard, FeedbackLastsFromTheLastSuccessfulCopy) {
  setEndpoint("relay.example:40001");
  const auto start = ManualClock::now;
  copyEndpoint();
  EXPECT_EQ(copiedUntil, start + 1500ms);
  ManualClock::now = start + 1000ms;
  copyEndpoint();
  EXPECT_EQ(copiedUntil, start + 2500ms);
}

TEST_F(Clipboard, EachSuccessRepaintsAtOnceAndAgainAfterTheDelay) {
  timing().copiedRepaint = 300ms;
  setEndpoint("relay.example:40001");
  mainWindow().store(kWindow);
  fake().reset();
  copyEndpoint();
  EXPECT_EQ(fake().count("InvalidateRect"), 1u);
  // The delayed one comes from its own task; wait for it rather than for a fixed time.
  EXPECT_TRUE(fake().waitForCalls("InvalidateRect", 2, 10s));
  for (const auto& c : fake().callsTo("InvalidateRect")) {
    EXPECT_EQ(c.args, (std::vector<std::int64_t>{kWindow, 0, 0}));
  }
}

}  // namespace
}  // namespace tessavo::ui
