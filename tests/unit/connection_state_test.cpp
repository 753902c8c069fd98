#include "app/connection_state.h"

#include <gtest/gtest.h>

#include "tests/support/fake_win32.h"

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
  EXPECT_EQ(statusKind(), kConnecting);
  EXPECT_EQ(statusText(), nullptr);
  EXPECT_EQ(endpointText(), "");
}

TEST_F(ConnectionState, StoredEmptyStatusIsToldApartFromNeverStored) {
  setStatus(kWarning, "");
  ASSERT_NE(statusText(), nullptr);
  EXPECT_EQ(*statusText(), "");
  EXPECT_EQ(statusKind(), kWarning);
}

TEST_F(ConnectionState, StoresBeforeTheWindowExistsRequestNoRepaint) {
  setStatus(kOnline, "Online");
  setEndpoint("relay.example:40001");
  EXPECT_TRUE(FakeWin32::get().callsTo("InvalidateRect").empty());
  EXPECT_EQ(endpointText(), "relay.example:40001");
  EXPECT_EQ(*statusText(), "Online");
}

TEST_F(ConnectionState, EveryStoreInvalidatesTheWholeWindowWithoutErase) {
  mainWindow().store(0x1234);
  setStatus(kConnecting, "Connecting");
  setEndpoint("a:10");
  setEndpoint("a:10");  // equal text: stored again, repainted again
  const auto calls = FakeWin32::get().callsTo("InvalidateRect");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.args, (std::vector<std::int64_t>{0x1234, 0, 0}));  // window, null rect, no erase
  }
}

}  // namespace
}  // namespace tessavo
