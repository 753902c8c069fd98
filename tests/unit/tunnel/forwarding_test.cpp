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
#include "tests/support/tcp_acceptor.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"

namespace tessavo {
namespace {

using namespace std::chrono_literals;
using testing::loopbackPair;
using testing::TcpAcceptor;
using testing::TcpServer;

std::span<const std::byte> bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads until n bytes have come or the stream ends; returns what came.
std::string readExactly(Stream& s, size_t n) {
  std::string out;
  std::array<std::byte, 16384> buf;
  while (out.size() < n) {
    auto r = s.read(std::span(buf).first(std::min(buf.size(), n - out.size())), nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return out;
}

// True when the next read reports the end of the stream (or a reset) without data.
bool endsWithoutData(Stream& s) {
  std::array<std::byte, 64> buf;
  auto r = s.read(buf, nullptr);
  return r.n == 0 && r.err;
}

std::unique_ptr<Stream> dial(uint16_t port) {
  auto conn = dialTcp("127.0.0.1", port, 5s);
  EXPECT_TRUE(conn.ok()) << conn.err.text();
  return std::move(conn.value);
}

// What the proxy did to its two connections, in order, so that a test can wait for a step and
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

class RecordingStream final : public Stream {
 public:
  RecordingStream(std::string name, std::unique_ptr<Stream> inner, std::shared_ptr<EventLog> log)
      : name_(std::move(name)), inner_(std::move(inner)), log_(std::move(log)) {}
  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    auto r = inner_->read(buf, ctx);
    if (r.n > 0) log_->add(name_ + " data");
    if (r.err) log_->add(name_ + " end");
    return r;
  }
  Error write(std::span<const std::byte> data, const ContextPtr& ctx) override {
    Error e = inner_->write(data, ctx);
    if (e) log_->add(name_ + " write failed");
    return e;
  }
  void close() override {
    log_->add(name_ + " close");
    inner_->close();
  }
  Error closeWrite() override {
    log_->add(name_ + " half-close");
    return inner_->closeWrite();
  }

 private:
  std::string name_;
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<EventLog> log_;
};

// A proxy between two real loopback connections. The test plays the remote client and the local
// server at their far ends.
struct Joined {
  Joined() {
    auto remotePair = loopbackPair();
    auto localPair = loopbackPair();
    remote = std::move(remotePair.client);
    localServer = std::move(localPair.server);
    run = std::thread(
        [this, f = std::move(remotePair.server), l = std::move(localPair.client)]() mutable {
          proxy(std::make_unique<RecordingStream>("forwarded", std::move(f), log),
                std::make_unique<RecordingStream>("local", std::move(l), log));
        });
  }
  ~Joined() {
    if (run.joinable()) run.join();
  }
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::unique_ptr<Stream> remote;       // the remote client's end of the forwarded connection
  std::unique_ptr<Stream> localServer;  // the local server's end of the local connection
  std::thread run;
};

// True when the next read reports the end of the stream, not a reset.
bool readsTheEnd(Stream& s) {
  std::array<std::byte, 64> buf;
  auto r = s.read(buf, nullptr);
  return r.n == 0 && r.err.is(errEndOfStream());
}

TEST(Proxy, TheRemoteClientsEndReachesTheLocalServerAndItsReplyStillGoesBack) {
  Joined j;
  ASSERT_FALSE(j.remote->write(bytes("request"), nullptr));
  ASSERT_FALSE(j.remote->closeWrite());
  EXPECT_EQ(readExactly(*j.localServer, 7), "request");
  EXPECT_TRUE(readsTheEnd(*j.localServer)) << "the end was not passed on";

  // The other direction goes on: the local server's reply reaches the remote client, then its
  // end, and with both ends passed on the pair closes, local side first.
  ASSERT_FALSE(j.localServer->write(bytes("reply"), nullptr));
  ASSERT_FALSE(j.localServer->closeWrite());
  EXPECT_EQ(readExactly(*j.remote, 5), "reply");
  EXPECT_TRUE(readsTheEnd(*j.remote));
  j.run.join();
  SCOPED_TRACE(j.log->dump());
  EXPECT_LT(j.log->index("forwarded end"), j.log->index("local half-close"));
  EXPECT_LT(j.log->index("local data"), j.log->index("forwarded half-close"));
  EXPECT_LT(j.log->index("local end"), j.log->index("local close"));
  EXPECT_LT(j.log->index("local close"), j.log->index("forwarded close"));
  EXPECT_EQ(j.log->index("local close") + 1, j.log->index("forwarded close"));
}

TEST(Proxy, TheLocalServersEndReachesTheRemoteClientWhichStillSends) {
  Joined j;
  ASSERT_FALSE(j.localServer->write(bytes("banner"), nullptr));
  ASSERT_FALSE(j.localServer->closeWrite());
  EXPECT_EQ(readExactly(*j.remote, 6), "banner");
  EXPECT_TRUE(readsTheEnd(*j.remote)) << "the end was not passed on";

  ASSERT_FALSE(j.remote->write(bytes("more"), nullptr));
  EXPECT_EQ(readExactly(*j.localServer, 4), "more");
  j.remote->close();
  EXPECT_TRUE(readsTheEnd(*j.localServer));
  j.run.join();
  SCOPED_TRACE(j.log->dump());
  EXPECT_LT(j.log->index("forwarded data"), j.log->index("local close"));
  EXPECT_LT(j.log->index("local close"), j.log->index("forwarded close"));
}

// A reset on either side ends the pair at once, however idle the other side is.
TEST(Proxy, AResetEndsThePairAtOnce) {
#ifdef _WIN32
  // Under Wine a close with a zero linger time does not reach the other end of a loopback
  // connection as a reset (the pair sees an end of stream, or nothing), so there is no reset to
  // test with.
  GTEST_SKIP() << "no reset to test with under Wine";
#endif
  for (const bool remoteResets : {true, false}) {
    SCOPED_TRACE(remoteResets ? "the remote client resets" : "the local server resets");
    Joined j;
    std::unique_ptr<Stream>& resetting = remoteResets ? j.remote : j.localServer;
    std::unique_ptr<Stream>& idle = remoteResets ? j.localServer : j.remote;
    testing::resetConnection(resetting);
    j.run.join();
    EXPECT_TRUE(endsWithoutData(*idle));
    SCOPED_TRACE(j.log->dump());
    EXPECT_LT(j.log->index("local close"), j.log->index("forwarded close"));
  }
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = timing(); }
  void TearDown() override {
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  }
  Timing saved_;
};

// The loop's listener, which reports when the last owner has let it go.
class TrackedAcceptor final : public Acceptor {
 public:
  explicit TrackedAcceptor(CancelFn onGone) : onGone_(std::move(onGone)) {}
  ~TrackedAcceptor() override { onGone_(); }
  Result<std::unique_ptr<Stream>> accept(const ContextPtr& ctx) override {
    return inner.accept(ctx);
  }
  void close() override { inner.close(); }
  TcpAcceptor inner;

 private:
  CancelFn onGone_;
};

TEST_F(Forwarding, WithoutALocalServerEachConnectionIsClosedAndTheLoopServesOn) {
  const uint16_t localPort = testing::unusedPort();
  setLocalServicePortForTests(localPort);
  auto [gone, signalGone] = Context::withCancel(Context::background());
  auto listener = std::make_shared<TrackedAcceptor>(signalGone);
  TrackedAcceptor* raw = listener.get();
  const uint16_t publicPort = listener->inner.port();
  ASSERT_FALSE(startAcceptLoop(std::move(listener)));  // the loop is now the only owner

  for (int i = 0; i < 3; ++i) {
    auto remote = dial(publicPort);
    EXPECT_TRUE(endsWithoutData(*remote)) << "connection " << i;
  }

  {
    TcpServer local(TcpServer::echo, localPort);
    auto remote = dial(publicPort);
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
  auto listener = std::make_shared<TcpAcceptor>();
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
      auto remote = dial(listener->port());
      if (!remote) return;
      // Writing and reading at once: the echo comes back while the rest is still being sent.
      std::thread writer([&] { EXPECT_FALSE(remote->write(bytes(sent[i]), nullptr)); });
      received[i] = readExactly(*remote, sent[i].size());
      writer.join();
      remote->close();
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
