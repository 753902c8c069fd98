// What the join tests share: a relay with a granted forward (the Join fixture), pairs joined by
// joinPair between a forwarded channel and a loopback connection whose accepted end plays the
// local server, and ways to tell that a flood is held back by the windows on its way.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/support/tcp_acceptor.h"
#include "tunnel/forwarding.h"

namespace tessavo::testing {

inline constexpr size_t kMiB = 1024 * 1024;
// libssh's receive window (WINDOWBASE): the program's window and what libssh holds of a channel
// never add up to more; it grows the window back once they fall below half of it.
inline constexpr long long kWindow = 1280000;
// The relay's receive window on forwarded channels (asyncssh's default).
inline constexpr size_t kRelayWindow = 2 * kMiB;
// The channel's own buffer of received bytes (kStreamBuffer).
inline constexpr size_t kChannelBuffer = 256 * 1024;
#ifdef _WIN32
using SocketFd = SOCKET;
#else
using SocketFd = int;
#endif

// Why got is not want, or "" when they are the same bytes.
inline std::string difference(const std::string& got, const std::string& want) {
  const size_t common = std::min(got.size(), want.size());
  size_t at = 0;
  while (at < common && got[at] == want[at]) ++at;
  if (at == common && got.size() == want.size()) return "";
  return std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
         ", the first wrong or missing one at offset " + std::to_string(at);
}

// The bound on a test's waits: a context cancelled 30 s after the test began. (TCP streams end a
// wait when its context is cancelled, not when a deadline passes.)
class TestBound {
 public:
  TestBound() : deadline_(Clock::now() + 30s) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto [stop, stopNow] = Context::withCancel(Context::background());
    ctx_ = ctx;
    stop_ = stopNow;
    thread_ = std::thread([stop, cancel, deadline = deadline_] {
      stop->waitUntil(deadline);
      cancel();
    });
  }
  ~TestBound() {
    stop_();
    thread_.join();
  }
  const ContextPtr& ctx() const { return ctx_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  const Clock::time_point deadline_;
  ContextPtr ctx_;
  CancelFn stop_;
  std::thread thread_;
};

// True when the next read finds the connection ended (its end, or a reset) with no more data.
inline bool endsWithoutData(Stream& s, const ContextPtr& ctx) {
  std::byte buf[64];
  const ReadResult r = s.read(buf, ctx);
  return r.n == 0 && r.err && !ctx->done();
}

// True when the next read finds the end of the stream (a half-close or a close, not a reset).
inline bool readsTheEnd(Stream& s, const ContextPtr& ctx) {
  std::byte buf[64];
  const ReadResult r = s.read(buf, ctx);
  return r.n == 0 && r.err.is(errEndOfStream());
}

// Three round trips to the relay through the SSH connection's I/O thread, each opening and
// closing a session. An end of stream that the relay had to pass on before it answered the first
// has reached the program by the second answer, and the I/O thread has since been round its loop,
// and so through every joined pair, once more; the same holds for anything that happened on a
// joined socket before the first.
inline void throughIoThread(const Forward& f) {
  for (int i = 0; i < 3; ++i) {
    auto session = f.client->newSession(withTimeout(30s));
    ASSERT_TRUE(session.ok()) << session.err.text();
    session.value->close();
  }
}

// The forwarded stream as joinPair sees it, telling whether the channel took the copying over
// (join) or joinPair read or wrote it itself.
class JoinProbe final : public ssh::ForwardedStream {
 public:
  struct Seen {
    std::atomic<bool> joined{false};
    std::atomic<int> copiedOutside{0};
  };
  JoinProbe(std::unique_ptr<ssh::ForwardedStream> inner, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}

  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    ++seen_->copiedOutside;
    return inner_->read(buf, ctx);
  }
  Error write(std::span<const std::byte> data, const ContextPtr& ctx) override {
    ++seen_->copiedOutside;
    return inner_->write(data, ctx);
  }
  void close() override { inner_->close(); }
  Error closeWrite() override {
    ++seen_->copiedOutside;
    return inner_->closeWrite();
  }
  bool join(TcpStream& local, std::function<void()> done) override {
    const bool joined = inner_->join(local, std::move(done));
    seen_->joined = joined;
    return joined;
  }

 private:
  const std::unique_ptr<ssh::ForwardedStream> inner_;
  const std::shared_ptr<Seen> seen_;
};

// A flag that the pair raises once it has ended (joinPair's `ended`).
class Ended {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool isSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  bool waitUntil(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One joined pair: the forwarded connection joined with the client end of a fresh loopback
// connection, whose accepted end plays the local server.
struct JoinedPair {
  std::unique_ptr<Stream> remote;          // the remote client, when the test holds it here
  std::unique_ptr<TcpStream> localServer;  // the local server's end of the local connection
  std::shared_ptr<JoinProbe::Seen> seen = std::make_shared<JoinProbe::Seen>();
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();

  bool pairEnded() const { return ended->isSet(); }
  bool waitForEnd(Clock::time_point until) const { return ended->waitUntil(until); }

  // After a failed check: both far ends go, which ends a pair that works.
  ~JoinedPair() {
    remote.reset();
    localServer.reset();
    if (!waitForEnd(Clock::now() + 30s)) {
      ADD_FAILURE() << "the pair still runs after both of its far ends have gone";
    }
  }
};

inline std::unique_ptr<JoinedPair> startJoin(
    std::unique_ptr<ssh::ForwardedStream> forwarded, std::unique_ptr<Stream> remote = nullptr,
    const std::function<void(TcpPair&)>& prepare = nullptr) {
  auto pair = std::make_unique<JoinedPair>();
  pair->remote = std::move(remote);
  TcpPair local = loopbackPair();
  if (prepare) prepare(local);
  pair->localServer = std::move(local.server);
  joinPair(std::make_unique<JoinProbe>(std::move(forwarded), pair->seen), std::move(local.client),
           [ended = pair->ended] { ended->set(); });
  return pair;
}

inline void expectCopiedInside(const JoinedPair& pair) {
  EXPECT_TRUE(pair.seen->joined) << "the channel did not take the copying over";
  EXPECT_EQ(pair.seen->copiedOutside, 0) << "joinPair read or wrote the channel itself";
}

// Writes data on a thread of its own and tells how far it got.
class BackgroundWriter {
 public:
  BackgroundWriter(Stream& s, std::span<const std::byte> data, ContextPtr ctx)
      : thread_([this, &s, data, ctx = std::move(ctx)] { run(s, data, ctx); }) {}
  ~BackgroundWriter() { join(); }

  // The first error, once join() has returned.
  Error join() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  size_t written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  void run(Stream& s, std::span<const std::byte> data, const ContextPtr& ctx) {
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min(kPiece, data.size() - at);
      Error e = s.write(data.subspan(at, n), ctx);
      std::lock_guard lock(mu_);
      if (e) {
        err_ = e;
        break;
      }
      at += n;
      written_ = at;
    }
  }

  std::mutex mu_;
  size_t written_ = 0;
  Error err_;
  std::thread thread_;  // last: starts once everything above exists
};

// A relay with a granted forward, and a bound on every wait of the test.
class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    f = Forward::open();
    ASSERT_TRUE(f.ready());
  }

  // The next remote client and its forwarded connection, joined.
  std::unique_ptr<JoinedPair> connectAndJoin(
      const std::function<void(TcpPair&)>& prepare = nullptr) {
    auto [remote, forwarded] = f.connect();
    if (!remote || !forwarded) return nullptr;
    return startJoin(std::move(forwarded), std::move(remote), prepare);
  }

  // Bytes of channel data the relay has put into the first forwarded channel.
  long long relaySent() {
    const auto sent = f.relay->forwardedSent();
    return sent.empty() ? 0 : sent[0];
  }

  // Waits until the remote client's flood is held back by the window the program gives the
  // relay, while the local server has read `read` bytes and reads no more: the relay has put
  // into the channel at least half a window beyond them (libssh grows the window again whenever
  // the window and what it holds fall below half of it, so less means something else stopped
  // the flow), and puts no more in while round trips through the relay and the I/O thread go by.
  // What the relay put in then; -1 when that never happened (reported).
  long long upstreamHeldBack(size_t read = 0) {
    long long last = -1;
    while (Clock::now() < bound.deadline()) {
      const long long sent = relaySent();
      if (sent == last && sent - static_cast<long long>(read) >= kWindow / 2) return sent;
      last = sent;
      throughIoThread(f);
    }
    ADD_FAILURE() << "the relay's flood never stopped at the window: " << last << " bytes";
    return -1;
  }

  // The same the other way: the local server's flood is held back by the window the relay gives
  // the program, while the remote client reads nothing: the local server has written at least
  // that window, and writes no more while two sets of round trips go by. What it wrote then; 0
  // when that never happened (reported).
  size_t downstreamHeldBack(BackgroundWriter& writer) {
    size_t last = 0;
    int unchanged = 0;
    while (Clock::now() < bound.deadline()) {
      const size_t written = writer.written();
      unchanged = written == last && written >= kRelayWindow ? unchanged + 1 : 0;
      if (unchanged == 2) return written;
      last = written;
      throughIoThread(f);
    }
    ADD_FAILURE() << "the local server's flood never stopped at the window: " << last << " bytes";
    return 0;
  }

  const TestBound bound;
  Forward f;
};

template <typename Param>
class JoinWith : public Join, public ::testing::WithParamInterface<Param> {};

}  // namespace tessavo::testing
