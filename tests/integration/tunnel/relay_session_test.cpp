// One relay attempt against the test relay: every way it can end, what the relay saw on the wire,
// and the order in which the attempt releases what it made.
#include "tunnel/relay_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/tcp.h"
#include "base/timing.h"
#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/integration/tunnel/local_stand_in.h"
#include "tests/integration/tunnel/state_log.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"
#include "tunnel/output_pump.h"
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

// The chunks the attempts' pumps handed to discovery, in order.
struct PumpLog {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline std::vector<Chunk> chunks;

  static void observe(const Chunk& chunk) {
    std::lock_guard lock(mu);
    chunks.push_back(chunk);
    cv.notify_all();
  }
  static size_t bytes(OutputStream from) {
    size_t n = 0;
    for (const auto& c : chunks) n += c.from == from ? c.bytes.size() : 0;
    return n;
  }
  // Waits until the pumps have handed over n bytes of `from` in all.
  static bool waitBytes(OutputStream from, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return bytes(from) >= n; });
  }
  static std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.bytes);
    return out;
  }
};

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    timing().sshDial = 10s;
    timing().discovery = 10s;
    // Pieces of the address are fed by the test: no grace may run out between two of them.
    timing().portGrace = 1min;
    resetConnectionState();
    setLocalServicePortForTests(unusedPort());
    {
      std::lock_guard lock(PumpLog::mu);
      PumpLog::chunks.clear();
    }
    setPumpObserverForTests(&PumpLog::observe);
  }
  void TearDown() override {
    setPumpObserverForTests(nullptr);
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  }

  // A relay with the primary host key and these options besides (a JSON object's members).
  static std::unique_ptr<TestRelay> relay(const std::string& members = "") {
    return TestRelay::start(R"({"hostKey": "primary")" + (members.empty() ? "" : ", " + members) +
                            "}");
  }

  // Lets a gated relay write its next `count` pieces one at a time, each only once the attempt's
  // pumps have handed over everything before it: every piece is a chunk of its own, in order.
  static void feed(TestRelay& relay, int count) {
    size_t want[2] = {0, 0};
    for (int i = 1; i <= count; ++i) {
      relay.release();
      const auto piece = TestRelay::only(relay.waitFor("piece-written", i), "piece-written");
      ASSERT_GE(piece.size(), static_cast<size_t>(i));
      const bool err = piece[i - 1].str("stream") == "stderr";
      want[err] += piece[i - 1].str("text").size();
      ASSERT_TRUE(PumpLog::waitBytes(
          err ? OutputStream::standardError : OutputStream::standardOutput, want[err]))
          << "piece " << i;
    }
  }

  Timing saved_;
};

TEST_F(RelaySession, AlreadyPublishedOpensNoConnection) {
  auto relay = this->relay();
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
  auto relay = this->relay(R"("refuseForward": true)");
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
  auto relay = this->relay(R"("refuseShell": true)");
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
  auto relay = this->relay(R"("address": {"never": true})");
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
  auto relay = this->relay(R"("address": {"never": true})");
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
  int pieces = 0;       // fed one by one when the address is gated
};

class Discovery : public RelaySession, public ::testing::WithParamInterface<DiscoveryCase> {};

// The address is published whichever way the relay writes it, and the attempt then holds the
// tunnel until the application ends.
TEST_P(Discovery, PublishesTheRelaysAddressAndHolds) {
  auto relay = this->relay(R"("refusePty": )" +
                           std::string(GetParam().name == "RefusedPty" ? "true" : "false") +
                           R"(, "address": )" + GetParam().address);
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  const auto port = std::to_string(assignedPort(*relay));
  ASSERT_EQ(TestRelay::only(relay->events(), "tcpip-forward")[0].str("address"), "0.0.0.0");
  feed(*relay, GetParam().pieces);
  log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::warning; });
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
                                    R"({"host": "127.0.0.1", "pieces": 5, "gated": true})", 5},
                      DiscoveryCase{"RefusedPty", R"({"host": "127.0.0.1"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelaySession, PortCutByAChunkBoundaryIsNotPublishedShort) {
  // "tcp://h:PPPPP\r\n" in three chunks: "tcp:/", "/h:PP", "PPP\r\n".
  auto relay = this->relay(R"("address": {"host": "h", "splitAt": [5, 10], "gated": true})");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  const auto port = std::to_string(assignedPort(*relay));
  ASSERT_EQ(port.size(), 5u) << "the split needs a five-digit port";
  feed(*relay, 3);
  log.waitFor([](const StateSnapshot& s) { return !s.endpoint.empty(); });
  EXPECT_EQ(log.all().front().endpoint, "h:" + port);
  // The relay's terminal ends lines with "\r\r\n".
  const auto chunks = PumpLog::texts();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "tcp:/");
  EXPECT_EQ(chunks[1], "/h:" + port.substr(0, 2));
  EXPECT_EQ(chunks[2].rfind(port.substr(2) + "\r", 0), 0u) << chunks[2];
}

TEST_F(RelaySession, RefusedPtyIsRecordedWithTheExactRequest) {
  auto relay = this->relay(R"("refusePty": true,
                                    "address": {"host": "127.0.0.1"})");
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
  // The address is never released.
  auto relay = this->relay(R"("address": {"host": "127.0.0.1", "gated": true})");
  ASSERT_TRUE(relay);
  Attempt attempt(relay->addr());
  const auto port = assignedPort(*relay);
  // Once the attempt has taken the forward's reply (it opens its session after that): a channel
  // that arrives together with the reply is another matter (libssh reads the assigned port from
  // the last packet received, which may be that channel's open).
  relay->waitFor("session-opened");
  auto client = dialTcp("127.0.0.1", static_cast<uint16_t>(port), 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  const std::string hello = "hello before publication";
  ASSERT_FALSE(client.value->write(std::as_bytes(std::span(hello)), nullptr));
  EXPECT_EQ(readUntil(*client.value, hello, withTimeout(10s)), hello);
  EXPECT_FALSE(attempt.published->load());
  EXPECT_EQ(endpointText(), "");
}

TEST_F(RelaySession, BothFindingAnAddressPublishExactlyOnce) {
  // Both relays write their address only once both attempts have started their shells.
  const std::string options = R"("address": {"host": "127.0.0.1", "gated": true})";
  auto first = relay(options);
  auto second = relay(options);
  ASSERT_TRUE(first && second);
  StateLog log;
  auto published = std::make_shared<std::atomic<bool>>(false);
  {
    Attempt a(first->addr(), published), b(second->addr(), published);
    first->waitFor("session-eof");
    second->waitFor("session-eof");
    first->release();
    second->release();
    log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::warning; });
    // The other one finds its address too, gives it back and ends by itself.
    const bool firstWon = endpointText() == "127.0.0.1:" + std::to_string(assignedPort(*first));
    Attempt& loser = firstWon ? b : a;
    EXPECT_EQ(loser.finish(), errCanceled());
    EXPECT_FALSE(loser.app->done());
  }
  // One publication: the address, then the status; an IP literal is never rewritten.
  const auto states = log.all();
  ASSERT_EQ(states.size(), 2u) << describe(states);
  EXPECT_EQ(states[1].kind, StatusKind::warning);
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
  auto relay = this->relay(R"("address": {"host": "127.0.0.1", "gated": true})");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  relay->waitFor("shell");
  attempt.published->store(true);  // the other attempt won meanwhile
  relay->release();                // and only then does this one find its address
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
  // The two streams are pumped by two tasks: each piece is fed once the one before was queued.
  auto relay = this->relay(R"("address": {"host": "h", "stream": "stderr", "splitAt": [5, 10],
                                           "noiseBeforeLast": "7", "gated": true})");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  const auto port = std::to_string(assignedPort(*relay));
  ASSERT_EQ(port.size(), 5u) << "the split needs a five-digit port";
  feed(*relay, 4);
  log.waitFor([](const StateSnapshot& s) { return !s.endpoint.empty(); });
  EXPECT_EQ(log.all().front().endpoint, "h:" + port);
  const std::vector<std::string> chunks = {"tcp:/", "/h:" + port.substr(0, 2), "7",
                                           port.substr(2) + "\r\n"};
  EXPECT_EQ(PumpLog::texts(), chunks);
}

// The relay may only forward connections to the client: a session, a direct connection to an
// address the relay names, X11, an agent, a local socket or a type nobody knows are each refused
// (administratively prohibited), nothing is dialled for them, and the tunnel carries on.
TEST_F(RelaySession, ChannelsTheRelayOpensOnTheClientAreRefused) {
  LocalStandIn local;
  setLocalServicePortForTests(local.port());
  TcpServer decoy(TcpServer::echo);
  const std::string decoyPort = std::to_string(decoy.port());
  const std::vector<std::string> types = {"session",
                                          "direct-tcpip",
                                          "x11",
                                          "auth-agent@openssh.com",
                                          "forwarded-streamlocal@openssh.com",
                                          "x-unknown@tessavo.test"};
  auto relay = this->relay(R"("address": {"host": "127.0.0.1"}, "openOnClient": ["session",
      {"type": "direct-tcpip", "host": "127.0.0.1", "port": )" +
                           decoyPort + R"(}, {"type": "x11", "host": "127.0.0.1", "port": )" +
                           decoyPort + R"(}, "auth-agent@openssh.com",
      "forwarded-streamlocal@openssh.com", "x-unknown@tessavo.test"])");
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; });
  const auto opens =
      TestRelay::only(relay->waitFor("client-open", static_cast<int>(types.size())), "client-open");
  ASSERT_EQ(opens.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(opens[i].str("type"), types[i]);
    EXPECT_FALSE(opens[i].flag("accepted")) << types[i];
    EXPECT_EQ(opens[i].num("code"), 1) << types[i];  // administratively prohibited
  }
  EXPECT_EQ(decoy.accepted(), 0);

  // Still published, and a remote client still reaches the local server.
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout);
  auto client = dialTcp("127.0.0.1", static_cast<uint16_t>(assignedPort(*relay)), 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  const std::string hello = "after the refusals";
  ASSERT_FALSE(client.value->write(std::as_bytes(std::span(hello)), nullptr));
  EXPECT_EQ(readUntil(*client.value, hello, withTimeout(10s)), hello);
  EXPECT_EQ(local.forwarded(), 1);
  EXPECT_EQ(decoy.accepted(), 0);
}

struct NamedCase {
  std::string name;
  std::string forwardedAs;  // what the relay's forwarded-tcpip opens name; DECOY: the decoy's port
  bool joined;              // joined to the local server, or refused
};

class ForwardedDestination : public RelaySession,
                             public ::testing::WithParamInterface<NamedCase> {};

// Whatever address and port a forwarded-tcpip open names, the connection reaches 127.0.0.1 at
// the local server's port or nowhere: a port other than the granted forward's is refused, and
// another host with the forward's port is joined to the local server all the same.
TEST_P(ForwardedDestination, ReachesOnlyTheLocalServer) {
  LocalStandIn local;
  setLocalServicePortForTests(local.port());
  TcpServer decoy(TcpServer::echo);
  std::string named = GetParam().forwardedAs;
  if (const auto at = named.find("DECOY"); at != std::string::npos) {
    named.replace(at, 5, std::to_string(decoy.port()));
  }
  auto relay = this->relay(R"("address": {"host": "127.0.0.1"}, "forwardedAs": )" + named);
  ASSERT_TRUE(relay);
  StateLog log;
  Attempt attempt(relay->addr());
  log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; });

  auto client = dialTcp("127.0.0.1", static_cast<uint16_t>(assignedPort(*relay)), 5s);
  ASSERT_TRUE(client.ok()) << client.err.text();
  const std::string hello = "where does this go";
  ASSERT_FALSE(client.value->write(std::as_bytes(std::span(hello)), nullptr));
  const std::string back = readAll(*client.value, withTimeout(10s), hello.size());
  if (GetParam().joined) {
    EXPECT_EQ(back, hello);
    EXPECT_EQ(local.forwarded(), 1);
    EXPECT_EQ(TestRelay::only(relay->events(), "forwarded-opened").size(), 1u);
  } else {
    EXPECT_EQ(back, "");  // the relay closes the remote client's connection
    const auto refused = TestRelay::only(relay->waitFor("forwarded-refused"), "forwarded-refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].num("code"), 1);  // administratively prohibited
    EXPECT_EQ(local.forwarded(), 0);
  }
  EXPECT_EQ(decoy.accepted(), 0);
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout);  // still holding
}

INSTANTIATE_TEST_SUITE_P(
    Named, ForwardedDestination,
    ::testing::Values(NamedCase{"AnotherPort", R"({"host": "127.0.0.1", "port": DECOY})", false},
                      NamedCase{"AnotherPortOfNoHost", R"({"port": 22})", false},
                      NamedCase{"AnotherHost", R"({"host": "127.0.0.2"})", true},
                      NamedCase{"AnotherHostName", R"({"host": "decoy.example"})", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessavo::testing
