// The whole tunnel: the supervisor racing two test relays with the real relay attempts, the
// states the window would show, and bytes from a remote client through to the local server.
#include <gtest/gtest.h>

#include <thread>

#include "base/tcp.h"
#include "base/timing.h"
#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/integration/tunnel/state_log.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"
#include "tunnel/relay_session.h"
#include "tunnel/supervisor.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

const RelayHostKey kPrimaryKeys[] = {kPrimaryHostKey};
const RelayHostKey kSecondaryKeys[] = {kSecondaryHostKey};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    timing().race = 20s;
    resetConnectionState();
    setLocalServicePortForTests(unusedPort());
  }
  void TearDown() override {
    cancelApp_();
    if (run_.joinable()) run_.join();
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  }

  // Runs the supervisor with the real attempts, the primary and the secondary test relay.
  void start(const TestRelay& primary, const TestRelay& secondary) {
    const std::vector<RelayEntry> relays = {{primary.addr(), "tcp"}, {secondary.addr(), "tcp"}};
    const std::string primaryAddr = primary.addr();
    RelayAttempt attempt = [primaryAddr](const ContextPtr& race, const ContextPtr& app,
                                         const std::string& addr, const std::string& user,
                                         const PublishedFlag& published) {
      const auto keys = addr == primaryAddr ? std::span<const RelayHostKey>(kPrimaryKeys)
                                            : std::span<const RelayHostKey>(kSecondaryKeys);
      return tryRelayWith(race, app, addr, user, published, keys);
    };
    std::tie(app_, cancelApp_) = Context::withCancel(Context::background());
    run_ = std::thread([relays, attempt, app = app_] { runTunnelWith(app, relays, attempt); });
  }

  void stop() {
    cancelApp_();
    run_.join();
  }

  Timing saved_;
  ContextPtr app_;
  CancelFn cancelApp_ = [] {};
  std::thread run_;
};

TEST_F(Tunnel, PublishesRewritesToIPv4AndCarriesBytesToTheLocalServer) {
  TcpServer local(TcpServer::echo);
  setLocalServicePortForTests(local.port());
  auto primary = TestRelay::start(R"({"hostKey": "primary", "address": {"host": "localhost"}})");
  auto secondary = TestRelay::start(R"({"hostKey": "secondary", "address": {"never": true}})");
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  const auto port = std::to_string(assignedPort(*primary));
  ASSERT_TRUE(
      log.waitFor([&](const StateSnapshot& s) { return s.endpoint == "127.0.0.1:" + port; }));

  const std::vector<StateSnapshot> expected = {
      {kConnecting, "Connecting", ""},
      {kConnecting, "Connecting", "localhost:" + port},
      {kOnline, "Online", "localhost:" + port},
      {kOnline, "Online", "127.0.0.1:" + port},
  };
  EXPECT_EQ(log.all(), expected) << describe(log.all());

  // A remote client reaches the local server through the public port.
  auto client = dialTcp("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  const std::string message = "bytes through the tunnel";
  ASSERT_FALSE(client.value->write(std::as_bytes(std::span(message)), nullptr));
  EXPECT_EQ(readUntil(*client.value, message, withTimeout(10s)), message);

  // The race is over: the other attempt let go of its relay.
  secondary->waitFor("connection-closed");

  stop();
  EXPECT_EQ(statusKind(), kStopped);
  EXPECT_EQ(*statusText(), "Stopped");
  EXPECT_EQ(endpointText(), "127.0.0.1:" + port);
}

TEST_F(Tunnel, PrimaryRefusingTheForwardEndsOnlineThroughTheSecondary) {
  TcpServer local(TcpServer::echo);
  setLocalServicePortForTests(local.port());
  auto primary = TestRelay::start(R"({"hostKey": "primary", "refuseForward": true})");
  auto secondary =
      TestRelay::start(R"({"hostKey": "secondary", "address": {"host": "127.0.0.1"}})");
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  const auto port = std::to_string(assignedPort(*secondary));
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == kOnline; }));
  EXPECT_EQ(endpointText(), "127.0.0.1:" + port);
}

TEST_F(Tunnel, BothRelaysFailingEndsInFailureAtTheDeadline) {
  timing().race = 1500ms;
  auto primary = TestRelay::start(R"({"hostKey": "primary", "refuseForward": true})");
  auto secondary = TestRelay::start(R"({"hostKey": "other"})");
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == kFailed; }));
  run_.join();
  EXPECT_EQ(*statusText(), "Could not create a public address");
  EXPECT_EQ(endpointText(), "");
  const auto states = log.all();
  EXPECT_EQ(states.front().status, "Connecting \u2014 start USB Redirector first");
}

}  // namespace
}  // namespace tessavo::testing
