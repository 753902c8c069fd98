#include "tunnel/publish.h"

#include <gtest/gtest.h>

#include "base/timing.h"
#include "state/connection_state.h"
#include "tests/support/fake_win32.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"
#include "ui/window.h"

namespace tessavo {
namespace {

using namespace std::chrono_literals;
using testing::FakeWin32;
using testing::TcpServer;

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    timing().resolve = 1h;  // these tests are not about the bound
    FakeWin32::get().reset();
    resetConnectionState();
    ui::mainWindow().store(0x77);  // every store then shows up as one repaint request
    setRepaintHandler(&ui::repaintMainWindow);
    setLocalServicePortForTests(testing::unusedPort());
  }
  void TearDown() override {
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
    resetConnectionState();
  }
  static size_t repaints() { return FakeWin32::get().callsTo("InvalidateRect").size(); }

  // Publishes with a lookup that answers `answer` once the test opens the gate, and waits until
  // the background task has finished.
  void publishAndResolve(const std::string& host, std::optional<std::string> answer,
                         const std::function<void()>& beforeAnswer) {
    auto [gate, openGate] = Context::withCancel(Context::background());
    auto [resolved, signalResolved] = Context::withCancel(Context::background());
    publishEndpointWith(
        host, "40001",
        [gate = gate, answer](const std::string&) {
          gate->waitUntil();
          return answer;
        },
        signalResolved);
    beforeAnswer();
    openGate();
    ASSERT_EQ(resolved->waitUntil(Clock::now() + 30s), errCanceled());
  }

  Timing saved_;
};

TEST_F(Publish, LocalServerUpGivesOnlineThenTheHostIsRewrittenToItsIPv4Address) {
  TcpServer server(TcpServer::drain);
  setLocalServicePortForTests(server.port());
  publishAndResolve("Relay.example", "198.51.100.4", [] {
    // publishEndpoint has returned; the lookup is still under way.
    EXPECT_EQ(endpointText(), "Relay.example:40001");
    EXPECT_EQ(statusKind(), StatusKind::online);
    EXPECT_EQ(*statusText(), "Online");
    EXPECT_EQ(repaints(), 2u);
  });
  EXPECT_EQ(endpointText(), "198.51.100.4:40001");
  EXPECT_EQ(statusKind(), StatusKind::online);
  EXPECT_EQ(*statusText(), "Online");
  EXPECT_EQ(repaints(), 3u);
}

TEST_F(Publish, LocalServerDownGivesTheWarningAndAFailedLookupKeepsTheName) {
  publishAndResolve("relay.example", std::nullopt, [] {
    EXPECT_EQ(endpointText(), "relay.example:40001");
    EXPECT_EQ(statusKind(), StatusKind::warning);
    EXPECT_EQ(*statusText(), "Online \u2014 USB Redirector is not running");
  });
  EXPECT_EQ(endpointText(), "relay.example:40001");
  EXPECT_EQ(repaints(), 2u);  // no rewrite
}

// The address was withdrawn while the lookup ran (the tunnel was lost, or the race failed): the
// late rewrite must not bring back an address under the failure.
TEST_F(Publish, ARewriteAfterTheAddressWasWithdrawnIsDropped) {
  publishAndResolve("relay.example", "198.51.100.4", [] { reportTunnelLost(); });
  EXPECT_EQ(endpointText(), "");
  EXPECT_EQ(statusKind(), StatusKind::failed);
  EXPECT_EQ(*statusText(), "Connection to the relay was lost \u2014 restart Tessavo");
}

TEST_F(Publish, AnIPv4HostIsNotRewritten) {
  publishAndResolve("203.0.113.7", "198.51.100.4", [] {});
  EXPECT_EQ(endpointText(), "203.0.113.7:40001");
  EXPECT_EQ(repaints(), 2u);
}

TEST_F(Publish, TheSystemResolverRewritesAName) {
  auto [resolved, signalResolved] = Context::withCancel(Context::background());
  publishEndpointWith("localhost", "40001", systemIpv4Lookup, signalResolved);
  ASSERT_EQ(resolved->waitUntil(Clock::now() + 30s), errCanceled());
  EXPECT_EQ(endpointText(), "127.0.0.1:40001");
}

}  // namespace
}  // namespace tessavo
