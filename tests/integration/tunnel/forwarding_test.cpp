// Forwarding through the test relay: pairs joined by joinPair, and the accept loop that dials the
// local server for every forwarded connection. The test plays the remote client (a TCP
// connection to the relay's public port) and the local server.
#include "tunnel/forwarding.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "base/timing.h"
#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/support/tcp_acceptor.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"

namespace tessavo {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::Forward;
using testing::loopbackPair;
using testing::TcpServer;

// Reads until n bytes have come or the stream ends; returns what came.
std::string readExactly(Stream& s, size_t n) {
  return testing::readExactly(s, n, nullptr);
}

// True when the next read reports the end of the stream (or a reset) without data.
bool endsWithoutData(Stream& s) {
  std::array<std::byte, 64> buf;
  auto r = s.read(buf, nullptr);
  return r.n == 0 && r.err;
}

// True when the next read reports the end of the stream, not a reset.
bool readsTheEnd(Stream& s) {
  std::array<std::byte, 64> buf;
  auto r = s.read(buf, nullptr);
  return r.n == 0 && r.err.is(errEndOfStream());
}

// What joinPair did to the two ends of its pair, in order, so that a test can wait for a step and
// then check the order of everything.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return indexLocked(e) >= 0; });
  }
  // Position of the first e, -1 when it has not happened.
  int index(const std::string& e) {
    std::lock_guard lock(mu_);
    return indexLocked(e);
  }
  std::string dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) out += e + "; ";
    return out;
  }

 private:
  int indexLocked(const std::string& e) const {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == e) return static_cast<int>(i);
    }
    return -1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Records what is done to a stream. The bytes of a joined pair pass the SSH connection's I/O
// thread only, so reads, writes and half-closes through these would be a fault too.
template <typename Base>
class Recording : public Base {
 public:
  Recording(std::string name, std::unique_ptr<Base> inner, std::shared_ptr<EventLog> log)
      : name_(std::move(name)), inner_(std::move(inner)), log_(std::move(log)) {}
  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    log_->add(name_ + " read");
    return inner_->read(buf, ctx);
  }
  Error write(std::span<const std::byte> data, const ContextPtr& ctx) override {
    log_->add(name_ + " write");
    return inner_->write(data, ctx);
  }
  void close() override {
    log_->add(name_ + " close");
    inner_->close();
  }
  Error closeWrite() override {
    log_->add(name_ + " half-close");
    return inner_->closeWrite();
  }

 protected:
  const std::string name_;
  const std::unique_ptr<Base> inner_;
  const std::shared_ptr<EventLog> log_;
};

class RecordingForwarded final : public Recording<ssh::ForwardedStream> {
 public:
  using Recording::Recording;
  bool join(TcpStream& local, std::function<void()> done) override {
    const bool joined = inner_->join(local, std::move(done));
    log_->add(name_ + (joined ? " joined" : " not joined"));
    return joined;
  }
};

class RecordingLocal final : public Recording<TcpStream> {
 public:
  using Recording::Recording;
  std::intptr_t nativeSocket() const override { return inner_->nativeSocket(); }
};

// A relay with a granted forward, and the SSH connection's forwarded connections.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    f = Forward::open();
    ASSERT_TRUE(f.ready());
  }
  void TearDown() override {
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  }
  Forward f;

 private:
  Timing saved_;
};

// A pair joined by joinPair: a remote client's forwarded connection and the client end of a
// loopback connection, whose accepted end plays the local server.
class JoinPair : public Forwarding {
 protected:
  void SetUp() override {
    Forwarding::SetUp();
    if (HasFatalFailure()) return;
    auto [client, forwarded] = f.connect();
    ASSERT_TRUE(client && forwarded);
    remote = std::move(client);
    auto local = loopbackPair();
    localServer = std::move(local.server);
    joinPair(std::make_unique<RecordingForwarded>("forwarded", std::move(forwarded), log),
             std::make_unique<RecordingLocal>("local", std::move(local.client), log),
             [log = log] { log->add("ended"); });
    ASSERT_TRUE(log->waitFor("forwarded joined")) << log->dump();
  }
  // The pair has ended; the order of what was done, with the two closes next to each other,
  // local first.
  void expectEndedLocalFirst() {
    ASSERT_TRUE(log->waitFor("ended")) << log->dump();
    SCOPED_TRACE(log->dump());
    EXPECT_LT(log->index("local close"), log->index("forwarded close"));
    EXPECT_EQ(log->index("local close") + 1, log->index("forwarded close"));
    EXPECT_LT(log->index("forwarded close"), log->index("ended"));
    for (const char* e : {"forwarded read", "forwarded write", "forwarded half-close", "local read",
                          "local write", "local half-close"}) {
      EXPECT_EQ(log->index(e), -1) << e << ": the bytes went round the I/O thread";
    }
  }
  // Round trips through the SSH connection's I/O thread (see join_test.cpp): whatever the relay
  // passed on before has been acted on.
  void throughIoThread() {
    for (int i = 0; i < 3; ++i) {
      auto session = f.client->newSession(testing::withTimeout(30s));
      ASSERT_TRUE(session.ok()) << session.err.text();
      session.value->close();
    }
  }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::unique_ptr<TcpStream> remote;       // the remote client's end of the forwarded connection
  std::unique_ptr<TcpStream> localServer;  // the local server's end of the local connection
};

TEST_F(JoinPair, TheRemoteClientsEndReachesTheLocalServerAndItsReplyStillGoesBack) {
  ASSERT_FALSE(remote->write(bytes("request"), nullptr));
  ASSERT_FALSE(remote->closeWrite());
  // The end follows the bytes before it.
  EXPECT_EQ(readExactly(*localServer, 7), "request");
  EXPECT_TRUE(readsTheEnd(*localServer)) << "the end was not passed on";
  throughIoThread();
  EXPECT_EQ(log->index("local close"), -1) << "the pair closed before the local server's end";

  // The other direction goes on: the local server's reply reaches the remote client, then its
  // end, and with both ends passed on the pair closes, local side first.
  ASSERT_FALSE(localServer->write(bytes("reply"), nullptr));
  ASSERT_FALSE(localServer->closeWrite());
  EXPECT_EQ(readExactly(*remote, 5), "reply");
  EXPECT_TRUE(readsTheEnd(*remote));
  expectEndedLocalFirst();
}

TEST_F(JoinPair, TheLocalServersEndReachesTheRemoteClientWhichStillSends) {
  ASSERT_FALSE(localServer->write(bytes("banner"), nullptr));
  ASSERT_FALSE(localServer->closeWrite());
  EXPECT_EQ(readExactly(*remote, 6), "banner");
  EXPECT_TRUE(readsTheEnd(*remote)) << "the end was not passed on";

  ASSERT_FALSE(remote->write(bytes("more"), nullptr));
  EXPECT_EQ(readExactly(*localServer, 4), "more");
  EXPECT_EQ(log->index("local close"), -1) << "the pair closed with one direction still open";
  remote->close();
  EXPECT_TRUE(readsTheEnd(*localServer));
  expectEndedLocalFirst();
}

// A reset on either side ends the pair at once, however idle the other side is.
struct Reset {
  const char* name;
  bool remoteResets;  // the remote client resets; otherwise the local server
};

class JoinPairReset : public JoinPair, public ::testing::WithParamInterface<Reset> {};

TEST_P(JoinPairReset, EndsThePairAtOnce) {
#ifdef _WIN32
  // Under Wine a close with a zero linger time does not reach the other end of a loopback
  // connection as a reset (the pair sees an end of stream, or nothing), so there is no reset to
  // test with.
  GTEST_SKIP() << "no reset to test with under Wine";
#endif
  std::unique_ptr<TcpStream>& resetting = GetParam().remoteResets ? remote : localServer;
  std::unique_ptr<TcpStream>& idle = GetParam().remoteResets ? localServer : remote;
  testing::resetConnection(resetting);
  ASSERT_TRUE(log->waitFor("ended")) << log->dump();
  EXPECT_TRUE(endsWithoutData(*idle));
  expectEndedLocalFirst();
}

INSTANTIATE_TEST_SUITE_P(JoinPair, JoinPairReset,
                         ::testing::Values(Reset{"TheRemoteClient", true},
                                           Reset{"TheLocalServer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The loop's listener, which reports when the last owner has let it go.
class TrackedListener final : public ssh::Listener {
 public:
  TrackedListener(std::unique_ptr<ssh::Listener> inner, CancelFn onGone)
      : inner_(std::move(inner)), onGone_(std::move(onGone)) {}
  ~TrackedListener() override { onGone_(); }
  uint16_t port() const override { return inner_->port(); }
  Result<std::unique_ptr<ssh::ForwardedStream>> accept(const ContextPtr& ctx) override {
    return inner_->accept(ctx);
  }
  // Closing ends the loop, which may let this object go before close() has returned.
  void close() override {
    const auto inner = inner_;
    inner->close();
  }

 private:
  const std::shared_ptr<ssh::Listener> inner_;
  CancelFn onGone_;
};

TEST_F(Forwarding, WithoutALocalServerEachConnectionIsClosedAndTheLoopServesOn) {
  const uint16_t localPort = testing::unusedPort();
  setLocalServicePortForTests(localPort);
  auto [gone, signalGone] = Context::withCancel(Context::background());
  auto listener = std::make_shared<TrackedListener>(std::move(f.listener), signalGone);
  TrackedListener* raw = listener.get();
  f.listener = nullptr;
  ASSERT_FALSE(startAcceptLoop(std::move(listener)));  // the loop is now the only owner
  const uint16_t publicPort = raw->port();

  auto dialRemote = [&] {
    auto conn = dialTcp("127.0.0.1", publicPort, 5s);
    EXPECT_TRUE(conn.ok()) << conn.err.text();
    return std::move(conn.value);
  };
  for (int i = 0; i < 3; ++i) {
    auto remote = dialRemote();
    ASSERT_TRUE(remote);
    EXPECT_TRUE(endsWithoutData(*remote)) << "connection " << i;
  }

  {
    TcpServer local(TcpServer::echo, localPort);
    auto remote = dialRemote();
    ASSERT_TRUE(remote);
    ASSERT_FALSE(remote->write(bytes("ping"), nullptr));
    EXPECT_EQ(readExactly(*remote, 4), "ping");
    EXPECT_EQ(local.accepted(), 1);
  }

  // Closing the listener ends the loop, which then lets the listener go.
  raw->close();
  EXPECT_EQ(gone->waitUntil(Clock::now() + 30s), errCanceled());
}

// The local server: an 8-byte length, then that many bytes; everything comes back, then it
// closes.
void echoAnnounced(Stream& s) {
  const std::string header = readExactly(s, 8);
  if (header.size() < 8 || s.write(bytes(header), nullptr)) return;
  uint64_t left = 0;
  std::memcpy(&left, header.data(), 8);
  std::array<std::byte, 16384> buf;
  while (left > 0) {
    auto r = s.read(std::span(buf).first(std::min<uint64_t>(buf.size(), left)), nullptr);
    if (r.n > 0 && s.write(std::span(buf).first(r.n), nullptr)) return;
    left -= r.n;
    if (r.err) return;
  }
}

TEST_F(Forwarding, ManyClientsAtOnceEachMoveTheirOwnDataBothWays) {
  TcpServer local(echoAnnounced);
  setLocalServicePortForTests(local.port());
  std::shared_ptr<ssh::Listener> listener = std::move(f.listener);
  ASSERT_FALSE(startAcceptLoop(listener));

  constexpr int kClients = 50;
  std::vector<std::string> sent(kClients), received(kClients);
  std::mt19937 rng(7);
  for (auto& s : sent) {
    const uint64_t n = std::uniform_int_distribution<uint64_t>(1, 128 * 1024)(rng);
    s.assign(8, '\0');
    std::memcpy(s.data(), &n, 8);
    for (uint64_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
  }

  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto remote = dialTcp("127.0.0.1", listener->port(), 5s);
      EXPECT_TRUE(remote.ok()) << remote.err.text();
      if (!remote.ok()) return;
      // Writing and reading at once: the echo comes back while the rest is still being sent.
      std::thread writer([&] { EXPECT_FALSE(remote.value->write(bytes(sent[i]), nullptr)); });
      received[i] = readExactly(*remote.value, sent[i].size());
      writer.join();
      remote.value->close();
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(received[i] == sent[i]) << "client " << i << ": " << received[i].size() << " of "
                                        << sent[i].size() << " bytes, or different bytes";
  }
  EXPECT_EQ(local.accepted(), kClients);
  listener->close();
}

}  // namespace
}  // namespace tessavo
