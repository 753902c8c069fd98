#include "state/connection_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_win32.h"
#include "ui/window.h"

namespace tessavo {
namespace {

using testing::FakeWin32;

class ConnectionState : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWin32::get().reset();
    resetConnectionState();
  }
  void TearDown() override { resetConnectionState(); }
};

TEST_F(ConnectionState, StartsConnectingWithNoTextStored) {
  EXPECT_EQ(statusKind(), StatusKind::connecting);
  EXPECT_EQ(statusText(), nullptr);
  EXPECT_EQ(endpointText(), "");
}

TEST_F(ConnectionState, StoredEmptyStatusIsToldApartFromNeverStored) {
  setStatus(StatusKind::warning, "");
  ASSERT_NE(statusText(), nullptr);
  EXPECT_EQ(*statusText(), "");
  EXPECT_EQ(statusKind(), StatusKind::warning);
}

TEST_F(ConnectionState, StoresBeforeTheWindowExistsRequestNoRepaint) {
  setStatus(StatusKind::online, "Online");
  setEndpoint("relay.example:40001");
  EXPECT_TRUE(FakeWin32::get().callsTo("InvalidateRect").empty());
  EXPECT_EQ(endpointText(), "relay.example:40001");
  EXPECT_EQ(*statusText(), "Online");
}

TEST_F(ConnectionState, EveryStoreInvalidatesTheWholeWindowWithoutErase) {
  ui::mainWindow().store(0x1234);
  setRepaintHandler(&ui::repaintMainWindow);
  setStatus(StatusKind::connecting, "Connecting");
  setEndpoint("a:10");
  setEndpoint("a:10");  // equal text: stored again, repainted again
  const auto calls = FakeWin32::get().callsTo("InvalidateRect");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.args, (std::vector<std::int64_t>{0x1234, 0, 0}));  // window, null rect, no erase
  }
}

// A late report replaces only what it was about: the status or address it expects, kind and text
// alike; anything newer stays.
TEST_F(ConnectionState, ConditionalReplacementsTouchOnlyTheValueTheyExpect) {
  ui::mainWindow().store(0x1234);
  setRepaintHandler(&ui::repaintMainWindow);
  EXPECT_FALSE(replaceStatus(StatusKind::connecting, "", StatusKind::online,
                             "Online"));  // nothing stored yet
  setStatus(StatusKind::warning, "Could not copy");
  EXPECT_FALSE(replaceStatus(StatusKind::online, "Could not copy", StatusKind::online,
                             "Online"));  // other kind
  EXPECT_FALSE(
      replaceStatus(StatusKind::warning, "Could not", StatusKind::online, "Online"));  // other text
  EXPECT_EQ(*statusText(), "Could not copy");
  EXPECT_EQ(FakeWin32::get().count("InvalidateRect"), 1u);
  EXPECT_TRUE(replaceStatus(StatusKind::warning, "Could not copy", StatusKind::online, "Online"));
  EXPECT_EQ(statusKind(), StatusKind::online);
  EXPECT_EQ(*statusText(), "Online");
  EXPECT_EQ(FakeWin32::get().count("InvalidateRect"), 2u);

  EXPECT_TRUE(replaceEndpoint("", "relay.example:1"));  // never stored reads as empty
  EXPECT_FALSE(replaceEndpoint("relay.example:2", "10.0.0.1:2"));
  EXPECT_TRUE(replaceEndpoint("relay.example:1", "10.0.0.1:1"));
  EXPECT_EQ(endpointText(), "10.0.0.1:1");
  setEndpoint("");
  EXPECT_FALSE(replaceEndpoint("relay.example:1", "10.0.0.1:1"));
  EXPECT_EQ(endpointText(), "");
}

// A reader that needs kind and text together (is the local server reported down?) must see a pair
// that one store made, never one store's kind with another's text.
TEST_F(ConnectionState, SnapshotPairsTheKindAndTextOfOneStore) {
  EXPECT_EQ(currentStatus().text, nullptr);
  EXPECT_EQ(currentStatus().kind, StatusKind::connecting);
  setStatus(StatusKind::online, "Online");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2) {
        setStatus(StatusKind::online, "Online");
      } else {
        setStatus(StatusKind::warning, "Online \u2014 USB Redirector is not running");
      }
    }
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const StatusSnapshot s = currentStatus();
    ASSERT_NE(s.text, nullptr);
    if ((s.kind == StatusKind::online) != (*s.text == "Online")) ++torn;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tessavo
