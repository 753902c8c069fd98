// The whole tunnel: the supervisor racing two test relays with the real relay attempts, the
// states the window would show, and bytes from a remote client through to the local server.
#include <gtest/gtest.h>

#include <thread>

#include "base/tcp.h"
#include "base/timing.h"
#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/integration/tunnel/local_stand_in.h"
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

  // The primary relay with these options besides (a JSON object's members).
  static std::unique_ptr<TestRelay> primary(const std::string& members) {
    return TestRelay::start(R"({"hostKey": "primary", )" + members + "}");
  }
  // A secondary relay that never finds an address: the primary's attempt wins.
  static std::unique_ptr<TestRelay> idleSecondary() {
    return TestRelay::start(R"({"hostKey": "secondary", "address": {"never": true}})");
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
  auto secondary = idleSecondary();
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  const auto port = std::to_string(assignedPort(*primary));
  ASSERT_TRUE(
      log.waitFor([&](const StateSnapshot& s) { return s.endpoint == "127.0.0.1:" + port; }));

  const std::vector<StateSnapshot> expected = {
      {StatusKind::connecting, "Connecting", ""},
      {StatusKind::connecting, "Connecting", "localhost:" + port},
      {StatusKind::online, "Online", "localhost:" + port},
      {StatusKind::online, "Online", "127.0.0.1:" + port},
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
  EXPECT_EQ(statusKind(), StatusKind::stopped);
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
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; }));
  EXPECT_EQ(endpointText(), "127.0.0.1:" + port);
}

TEST_F(Tunnel, BothRelaysFailingEndsInFailureAtTheDeadline) {
  timing().race = 1500ms;
  // The secondary never speaks, so its dial (12 s) outlasts the race: only the deadline ends it.
  auto primary = TestRelay::start(R"({"hostKey": "primary", "refuseForward": true})");
  auto secondary = TestRelay::start(R"({"mode": "silent"})");
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  const auto started = Clock::now();
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::failed; }));
  run_.join();
  EXPECT_GE(Clock::now() - started, 1500ms);
  EXPECT_EQ(*statusText(), "Could not create a public address");
  EXPECT_EQ(endpointText(), "");
  secondary->waitFor("connection-closed");  // the race's end let go of the silent relay
  const auto states = log.all();
  EXPECT_EQ(states.front().status, "Connecting \u2014 start USB Redirector first");
}

TEST_F(Tunnel, BothRelaysRefusingFailAtOnceNotAtTheDeadline) {
  timing().race = 120s;
  auto primary = TestRelay::start(R"({"hostKey": "primary", "refuseForward": true})");
  auto secondary = TestRelay::start(R"({"hostKey": "secondary", "refuseShell": true})");
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  const auto started = Clock::now();
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::failed; }));
  run_.join();
  // Far from the two minutes of the deadline: as soon as both attempts have ended.
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(*statusText(), "Could not create a public address");
  EXPECT_EQ(endpointText(), "");
}

const char kLost[] = "Connection to the relay was lost \u2014 restart Tessavo";

TEST_F(Tunnel, RelayClosingThePublishedTunnelShowsItLostAndWithdrawsTheAddress) {
  TcpServer local(TcpServer::echo);
  setLocalServicePortForTests(local.port());
  auto primary = TestRelay::start(
      R"({"hostKey": "primary", "address": {"host": "127.0.0.1"}, "closeAfterMs": 300})");
  auto secondary = idleSecondary();
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; }));
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::failed; }));
  EXPECT_EQ(*statusText(), kLost);
  EXPECT_EQ(endpointText(), "");
  primary->waitFor("connection-closed");
  // The window stays open with the failure; closing it still says "Stopped".
  stop();
  EXPECT_EQ(statusKind(), StatusKind::stopped);
}

TEST_F(Tunnel, RelayGoingSilentIsNoticedThroughUnansweredKeepAlives) {
  timing().keepAlive = 200ms;
  auto primary = TestRelay::start(
      R"({"hostKey": "primary", "address": {"host": "127.0.0.1"}, "silentAfterAddress": true})");
  auto secondary = idleSecondary();
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  primary->waitFor("silent");
  const auto silent = Clock::now();
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::failed; }));
  // Three unanswered at 200 ms each, then the fourth turn: well under a second, not the TCP
  // timeouts of minutes. The bound leaves room for a slow machine.
  EXPECT_LT(Clock::now() - silent, 10s);
  EXPECT_EQ(*statusText(), kLost);
  EXPECT_EQ(endpointText(), "");
  // The client ended the connection itself: the relay, which never closed it, saw the client's
  // end after ignoring what it still sent (the unanswered keep-alives).
  const auto events = primary->waitFor("silent-eof");
  const auto end = TestRelay::only(events, "silent-eof");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_GT(end[0].num("ignoredBytes"), 0);
  EXPECT_TRUE(TestRelay::only(events, "closing").empty());
  EXPECT_TRUE(TestRelay::only(events, "dropped").empty());
}

TEST_F(Tunnel, AnsweredKeepAlivesKeepTheTunnelUpAndRefusalsCountAsAnswers) {
  // Three unanswered take 750 ms or more: time enough for a loaded relay to answer each.
  timing().keepAlive = 250ms;
  TcpServer local(TcpServer::echo);
  setLocalServicePortForTests(local.port());
  auto primary = TestRelay::start(R"({"hostKey": "primary", "address": {"host": "127.0.0.1"}})");
  auto secondary = idleSecondary();
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; }));
  // Ten keep-alives, each refused by the relay (it knows no such request): far more than three.
  const auto events = primary->waitFor("global-request", 11);
  int keepAlives = 0;
  for (const auto& e : TestRelay::only(events, "global-request")) {
    if (e.str("name") != "keepalive@openssh.com") continue;
    EXPECT_TRUE(e.flag("wantReply"));
    ++keepAlives;
  }
  EXPECT_GE(keepAlives, 10);
  EXPECT_EQ(statusKind(), StatusKind::online);
  // The tunnel still carries bytes.
  const auto port = static_cast<uint16_t>(assignedPort(*primary));
  auto client = dialTcp("127.0.0.1", port, 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  const std::string message = "still here";
  ASSERT_FALSE(client.value->write(std::as_bytes(std::span(message)), nullptr));
  EXPECT_EQ(readUntil(*client.value, message, withTimeout(10s)), message);
}

TEST_F(Tunnel, LocalServerStartingAfterTheWarningIsNoticedBeforeAndAfterPublication) {
  timing().localRecheck = 100ms;
  auto primary = this->primary(R"("address": {"host": "127.0.0.1", "gated": true})");
  auto secondary = idleSecondary();
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) {
    return s.status == "Connecting \u2014 start USB Redirector first";
  }));
  {
    // Before publication: a re-probe finds it.
    LocalStandIn local(localServicePort());
    ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.status == "Connecting"; }));
    EXPECT_EQ(statusKind(), StatusKind::connecting);
    EXPECT_TRUE(local.waitProbes(1));
    EXPECT_EQ(local.forwarded(), 0);
  }
  // Stopped again, then published: the probe at publication finds nothing.
  primary->release();
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::warning; }));
  EXPECT_EQ(*statusText(), "Online \u2014 USB Redirector is not running");
  {
    // After publication: a re-probe finds it too, without any forwarded connection.
    LocalStandIn local(localServicePort());
    ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; }));
    EXPECT_EQ(*statusText(), "Online");
    EXPECT_TRUE(local.waitProbes(1));
    EXPECT_EQ(local.forwarded(), 0);
  }
  EXPECT_EQ(endpointText(), "127.0.0.1:" + std::to_string(assignedPort(*primary)));
}

TEST_F(Tunnel, LocalServerFollowsRealityWhileOnline) {
  timing().localRecheck = 50ms;
  // The relay's keep-alive log is the test's clock: each one is five re-probe periods.
  timing().keepAlive = 250ms;
  auto primary = this->primary(R"("address": {"host": "127.0.0.1"})");
  auto secondary = idleSecondary();
  ASSERT_TRUE(primary && secondary);
  StateLog log;
  start(*primary, *secondary);
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::warning; }));
  const auto port = static_cast<uint16_t>(assignedPort(*primary));
  {
    // Started after the warning: a re-probe finds it.
    LocalStandIn local(localServicePort());
    ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; }));
    EXPECT_EQ(*statusText(), "Online");
    ASSERT_TRUE(local.waitProbes(1));
    // While the status says it runs, nothing probes: four keep-alives later (some twenty re-probe
    // periods), the one probe that found it is still the only one.
    const auto seen = TestRelay::only(primary->events(), "global-request").size();
    primary->waitFor("global-request", static_cast<int>(seen) + 4);
    EXPECT_EQ(local.probes(), 1);
    // A forwarded connection is told apart: it carries the remote client's bytes.
    auto client = dialTcp("127.0.0.1", port, 5s);
    ASSERT_TRUE(client.ok()) << client.err.text();
    const std::string message = "through while online";
    ASSERT_FALSE(client.value->write(std::as_bytes(std::span(message)), nullptr));
    EXPECT_EQ(readUntil(*client.value, message, withTimeout(10s)), message);
    EXPECT_EQ(local.forwarded(), 1);
    EXPECT_EQ(local.probes(), 1);
    EXPECT_EQ(statusKind(), StatusKind::online);
  }
  // Stopped while the status says it runs: nothing probes, and the next remote client's dial
  // of the local server tells.
  auto client = dialTcp("127.0.0.1", port, 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  bool wasOnline = false;
  ASSERT_TRUE(log.waitFor([&](const StateSnapshot& s) {
    wasOnline = wasOnline || s.kind == StatusKind::online;
    return wasOnline && s.kind == StatusKind::warning;
  }));
  EXPECT_EQ(*statusText(), "Online \u2014 USB Redirector is not running");
  EXPECT_EQ(endpointText(), "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace tessavo::testing
