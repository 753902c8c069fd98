// One relay attempt against the test relay: every way it can end, what the relay saw on the wire,
// and the order in which the attempt releases what it made.
#include "tunnel/relay_session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/tcp.h"
#include "base/timing.h"
#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/integration/tunnel/state_log.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"
#include "tunnel/ssh/client.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

const RelayHostKey kKeys[] = {kPrimaryHostKey};

// One attempt on a thread of its own, with its own race and application contexts.
struct Attempt {
  ContextPtr race, app;
  CancelFn cancelRace, cancelApp;
  PublishedFlag published = std::make_shared<std::atomic<bool>>(false);
  std::future<Error> result;

  explicit Attempt(const std::string& addr, PublishedFlag shared = nullptr) {
    std::tie(app, cancelApp) = Context::withCancel(Context::background());
    std::tie(race, cancelRace) = Context::withCancel(app);
    if (shared) published = shared;
    result = std::async(std::launch::async, [=, race = race, app = app, p = published] {
      return tryRelayWith(race, app, addr, "tcp", p, kKeys);
    });
  }
  ~Attempt() {
    cancelApp();
    if (result.valid()) result.wait();
  }
  Error finish() { return result.get(); }
};

long long seqOf(const std::vector<RelayEvent>& events, const std::string& name) {
  for (const auto& e : events) {
    if (e.name == name) return e.seq;
  }
  return -1;
}

bool saw(const std::vector<RelayEvent>& events, const std::string& name) {
  return seqOf(events, name) != -1;
}

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    timing().sshDial = 10s;
    timing().discovery = 10s;
    resetConnectionState();
    setLocalServicePortForTests(unusedPort());
  }
  void TearDown() override {
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  }
  Timing saved_;
};

TEST_F(RelaySession, AlreadyPublishedOpensNoConnection) {
  auto relay = TestRelay::start(R"({"hostKey": "primary"})");
  ASSERT_TRUE(relay);
  auto published = std::make_shared<std::atomic<bool>>(true);
  Attempt attempt(relay->addr(), published);
  EXPECT_EQ(attempt.finish(), errCanceled());
  EXPECT_FALSE(saw(relay->events(), "connection-opened"));
}

TEST_F(RelaySession, ConnectRefusedEndsWithTheConnectError) {
  Attempt attempt("127.0.0.1:" + std::to_string(unusedPort()));
  Error err = attempt.finish();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(errDeadlineExceeded()));
  EXPECT_FALSE(err.is(errCanceled()));
}

TEST_F(RelaySession, RelayThatNeverSpeaksEndsAtTheDialDeadline) {
  timing().sshDial = 300ms;
  auto relay = TestRelay::start(R"({"mode": "silent"})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  EXPECT_EQ(attempt.finish(), errDeadlineExceeded());
}

TEST_F(RelaySession, RaceEndingDuringTheDialCancels) {
  auto relay = TestRelay::start(R"({"mode": "silent"})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  relay->waitFor("connection-opened");
  attempt.cancelRace();
  EXPECT_EQ(attempt.finish(), errCanceled());
}

TEST_F(RelaySession, WrongHostKeyFailsBeforeLoginAndForward) {
  auto relay = TestRelay::start(R"({"hostKey": "other"})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  Error err = attempt.finish();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(errCanceled()));
  const auto events = relay->events();
  EXPECT_FALSE(saw(events, "auth"));
  EXPECT_FALSE(saw(events, "tcpip-forward"));
}

TEST_F(RelaySession, RefusedForwardIsWrappedWithItsCause) {
  auto relay = TestRelay::start(R"({"hostKey": "primary", "refuseForward": true})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  Error err = attempt.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("forward: ", 0), 0u) << err.text();
  EXPECT_TRUE(err.unwrap());
  EXPECT_EQ(err.text(), "forward: " + err.unwrap().text());
  EXPECT_TRUE(err.is(ssh::errRefused()));
  const auto events = relay->waitFor("connection-closed");
  EXPECT_FALSE(saw(events, "session-opened"));
}

TEST_F(RelaySession, RefusedShellEndsTheAttemptAndReleasesInOrder) {
  auto relay = TestRelay::start(R"({"hostKey": "primary", "refuseShell": true})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  Error err = attempt.finish();
  EXPECT_TRUE(err.is(ssh::errRefused())) << err.text();
  const auto events = relay->waitFor("connection-closed");
  EXPECT_LT(seqOf(events, "session-close-received"), seqOf(events, "cancel-tcpip-forward"));
  EXPECT_LT(seqOf(events, "cancel-tcpip-forward"), seqOf(events, "connection-closed"));
}

TEST_F(RelaySession, NoAddressInTimeNamesTheRelayAndClosesSessionListenerConnection) {
  timing().discovery = 300ms;
  auto relay = TestRelay::start(R"({"hostKey": "primary", "address": {"never": true}})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  EXPECT_EQ(attempt.finish().text(), "no public address from " + relay->addr());
  const auto events = relay->waitFor("connection-closed");
  ASSERT_TRUE(saw(events, "session-close-received"));
  ASSERT_TRUE(saw(events, "cancel-tcpip-forward"));
  EXPECT_LT(seqOf(events, "session-close-received"), seqOf(events, "cancel-tcpip-forward"));
  EXPECT_LT(seqOf(events, "cancel-tcpip-forward"), seqOf(events, "connection-closed"));
  // The forward that is cancelled is the one that was granted.
  const auto forward = TestRelay::only(events, "tcpip-forward").at(0);
  const auto cancel = TestRelay::only(events, "cancel-tcpip-forward").at(0);
  EXPECT_EQ(cancel.str("address"), "0.0.0.0");
  EXPECT_EQ(cancel.num("port"), forward.num("assignedPort"));
}

TEST_F(RelaySession, RaceEndingDuringDiscoveryCancelsAndReleases) {
  auto relay = TestRelay::start(R"({"hostKey": "primary", "address": {"never": true}})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  relay->waitFor("shell");
  attempt.cancelRace();
  EXPECT_EQ(attempt.finish(), errCanceled());
  EXPECT_TRUE(saw(relay->waitFor("connection-closed"), "cancel-tcpip-forward"));
}

struct DiscoveryCase {
  std::string name;
  std::string address;  // the relay's "address" option
};

class Discovery : public RelaySession, public ::testing::WithParamInterface<DiscoveryCase> {};

// The address is published whichever way the relay writes it, and the attempt then holds the
// tunnel until the application ends.
TEST_P(Discovery, PublishesTheRelaysAddressAndHolds) {
  auto relay = TestRelay::start(R"({"hostKey": "primary", "refusePty": )" +
                                std::string(GetParam().name == "RefusedPty" ? "true" : "false") +
                                R"(, "address": )" + GetParam().address + "}");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  const auto port = std::to_string(assignedPort(*relay));
  ASSERT_EQ(TestRelay::only(relay->events(), "tcpip-forward")[0].str("address"), "0.0.0.0");
  log.waitFor([](const StateSnapshot& s) { return s.kind == kWarning; });
  EXPECT_TRUE(attempt.published->load());
  EXPECT_EQ(endpointText(), "127.0.0.1:" + port);
  EXPECT_EQ(*statusText(), "Online \u2014 USB Redirector is not running");
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout);  // holding
  attempt.cancelRace();  // the race ending does not end a published tunnel
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout);
  attempt.cancelApp();
  EXPECT_EQ(attempt.finish(), errCanceled());
  const auto events = relay->waitFor("connection-closed");
  EXPECT_LT(seqOf(events, "session-close-received"), seqOf(events, "cancel-tcpip-forward"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Discovery,
    ::testing::Values(DiscoveryCase{"Plain", R"({"host": "127.0.0.1"})"},
                      DiscoveryCase{"OnStderr", R"({"host": "127.0.0.1", "stream": "stderr"})"},
                      DiscoveryCase{"Decorated", R"({"host": "127.0.0.1", "decorate": true})"},
                      DiscoveryCase{"SplitAcrossWrites",
                                    R"({"host": "127.0.0.1", "pieces": 5, "pieceDelayMs": 5})"},
                      DiscoveryCase{"RefusedPty", R"({"host": "127.0.0.1"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelaySession, PortCutByAChunkBoundaryIsNotPublishedShort) {
  // "tcp://h:PPPPP\r\n" in three writes: "tcp:/", "/h:PP", "PPP\r\n".
  auto relay = TestRelay::start(
      R"({"hostKey": "primary", "address": {"host": "h", "pieces": 3, "pieceDelayMs": 20}})");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  const auto port = assignedPort(*relay);
  ASSERT_GE(port, 10000) << "the split needs a five-digit port";
  log.waitFor([](const StateSnapshot& s) { return !s.endpoint.empty(); });
  EXPECT_EQ(log.all().front().endpoint, "h:" + std::to_string(port));
}

TEST_F(RelaySession, RefusedPtyIsRecordedWithTheExactRequest) {
  auto relay = TestRelay::start(R"({"hostKey": "primary", "refusePty": true,
                                    "address": {"host": "127.0.0.1"}})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  const auto pty = TestRelay::only(relay->waitFor("address-written"), "pty-req").at(0);
  EXPECT_EQ(pty.str("term"), "xterm");
  EXPECT_EQ(pty.num("cols"), 80);
  EXPECT_EQ(pty.num("rows"), 24);
  EXPECT_EQ(pty.num("widthPx"), 640);
  EXPECT_EQ(pty.num("heightPx"), 192);
  EXPECT_EQ(pty.str("modes"), "00");
  EXPECT_FALSE(pty.flag("granted"));
}

TEST_F(RelaySession, ConnectionBeforePublicationIsJoinedToTheLocalServer) {
  TcpServer local(TcpServer::echo);
  setLocalServicePortForTests(local.port());
  auto relay = TestRelay::start(
      R"({"hostKey": "primary", "address": {"host": "127.0.0.1", "delayMs": 60000}})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  const auto port = assignedPort(*relay);
  auto client = dialTcp("127.0.0.1", static_cast<uint16_t>(port), 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  const std::string hello = "hello before publication";
  ASSERT_FALSE(client.value->write(std::as_bytes(std::span(hello)), nullptr));
  EXPECT_EQ(readUntil(*client.value, hello, withTimeout(10s)), hello);
  EXPECT_FALSE(attempt.published->load());
  EXPECT_EQ(endpointText(), "");
}

TEST_F(RelaySession, BothFindingAnAddressPublishExactlyOnce) {
  // Both relays write their address only once both attempts are surely in discovery, even on a
  // slow machine or under Wine.
  const std::string options =
      R"({"hostKey": "primary", "address": {"host": "127.0.0.1", "delayMs": 3000}})";
  auto first = TestRelay::start(options);
  auto second = TestRelay::start(options);
  ASSERT_TRUE(first && second);
  StateLog log;
  auto published = std::make_shared<std::atomic<bool>>(false);
  {
    Attempt a(first->addr(), published), b(second->addr(), published);
    first->waitFor("address-written");
    second->waitFor("address-written");
    log.waitFor([](const StateSnapshot& s) { return s.kind == kWarning; });
  }
  // One publication: the address, then the status; an IP literal is never rewritten.
  const auto states = log.all();
  ASSERT_EQ(states.size(), 2u) << describe(states);
  EXPECT_EQ(states[1].kind, kWarning);
  // Both found their address; only the winner's stands.
  for (auto* relay : {first.get(), second.get()}) {
    const auto events = relay->waitFor("connection-closed");
    EXPECT_LT(seqOf(events, "address-written"), seqOf(events, "session-close-received"));
  }
}

// An attempt that finds its address after the other published must not keep a public port into
// the local server that nobody was given: it cancels the forward and closes its connection while
// the application runs on.
TEST_F(RelaySession, ALateFinderGivesBackItsForwardAndConnection) {
  auto relay = TestRelay::start(
      R"({"hostKey": "primary", "address": {"host": "127.0.0.1", "delayMs": 300}})");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  relay->waitFor("shell");
  attempt.published->store(true);  // the other attempt won meanwhile
  EXPECT_EQ(attempt.finish(), errCanceled());
  EXPECT_FALSE(attempt.app->done());
  const auto events = relay->waitFor("connection-closed");
  ASSERT_TRUE(saw(events, "address-written"));
  const auto forward = TestRelay::only(events, "tcpip-forward").at(0);
  const auto cancel = TestRelay::only(events, "cancel-tcpip-forward");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].num("port"), forward.num("assignedPort"));
  EXPECT_LT(seqOf(events, "address-written"), seqOf(events, "cancel-tcpip-forward"));
  // It published nothing.
  EXPECT_TRUE(log.all().empty()) << describe(log.all());
}

TEST_F(RelaySession, PortCutByAChunkBoundaryTakesDigitsOnlyFromItsOwnStream) {
  // On standard error "tcp:/", "/h:PP", "PPP\r\n"; on standard output "7" between the last two.
  // The two streams are pumped by two tasks, so only writes far enough apart arrive in order.
  timing().portGrace = 10s;
  auto relay = TestRelay::start(R"({"hostKey": "primary", "address": {"host": "h",
      "stream": "stderr", "pieces": 3, "pieceDelayMs": 300, "noiseBeforeLast": "7"}})");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  const auto port = assignedPort(*relay);
  ASSERT_GE(port, 10000) << "the split needs a five-digit port";
  log.waitFor([](const StateSnapshot& s) { return !s.endpoint.empty(); });
  EXPECT_EQ(log.all().front().endpoint, "h:" + std::to_string(port));
}

}  // namespace
}  // namespace tessavo::testing
