// The remote listener: the forward request, forwarded connections as streams in both
// directions, the cancelled forward, and every way a wait on them ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "base/tcp.h"
#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

TEST(Forward, AsksForPortZeroOnAllAddressesAndLearnsThePort) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto events = f.relay->waitFor("tcpip-forward");
  auto fwd = TestRelay::only(events, "tcpip-forward");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].str("address"), "0.0.0.0");
  EXPECT_EQ(fwd[0].num("port"), 0);
  EXPECT_TRUE(fwd[0].flag("granted"));
  EXPECT_EQ(fwd[0].num("assignedPort"), f.listener->port());
  EXPECT_NE(f.listener->port(), 0);
}

TEST(Forward, RefusedForwardIsAnError) {
  auto relay = TestRelay::start(R"({"refuseForward": true})");
  ASSERT_TRUE(relay);
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(10s));
  ASSERT_TRUE(client.ok()) << client.err.text();
  auto listener = client.value->listen("0.0.0.0", 0, withTimeout(10s));
  ASSERT_FALSE(listener.ok());
  EXPECT_TRUE(listener.err.is(ssh::errRefused())) << listener.err.text();
  EXPECT_EQ(listener.err.text().rfind("tcpip-forward", 0), 0u) << listener.err.text();
  // The connection stays usable.
  EXPECT_TRUE(client.value->newSession(withTimeout(10s)).ok());
}

TEST(Forward, CarriesBytesBothWaysAndEndsWithTheRemote) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto remote = f.remote();
  ASSERT_TRUE(remote);
  ASSERT_FALSE(remote->write(bytes("hello from afar"), nullptr));
  auto stream = f.accept();
  ASSERT_TRUE(stream);
  EXPECT_EQ(readExactly(*stream, 15, withTimeout(10s)), "hello from afar");
  ASSERT_FALSE(stream->write(bytes("hello back"), withTimeout(10s)));
  EXPECT_EQ(readExactly(*remote, 10, withTimeout(10s)), "hello back");

  // The remote client goes: the stream ends after what it sent.
  ASSERT_FALSE(remote->write(bytes("bye"), nullptr));
  remote->close();
  std::string rest;
  std::vector<std::byte> buf(64);
  ReadResult r;
  do {
    r = stream->read(buf, withTimeout(10s));
    rest.append(reinterpret_cast<const char*>(buf.data()), r.n);
  } while (!r.err);
  EXPECT_EQ(rest, "bye");
  EXPECT_TRUE(r.err.is(errEndOfStream())) << r.err.text();
  stream->close();
  f.relay->waitFor("forwarded-closed");
}

TEST(Forward, ClosingTheStreamEndsTheRemoteClientsConnection) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  ASSERT_FALSE(stream->write(bytes("last words"), withTimeout(10s)));
  stream->close();
  // Everything written before the close arrives, then the end.
  EXPECT_EQ(readAll(*remote, withTimeout(10s)), "last words");
  std::byte b[8];
  EXPECT_TRUE(stream->read(b, nullptr).err.is(errClosed()));
  EXPECT_TRUE(stream->write(bytes("x"), nullptr).is(errClosed()));
}

// The byte at offset i of a long stream; a lost or repeated run shifts every byte after it.
char streamByte(size_t i) {
  const uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  return static_cast<char>((x >> 56) ^ (x >> 29));
}

// A write returns once its bytes are queued, so a close right after the last one must still send
// them all first: here the remote client reads nothing until the writes wait, so at the close
// the queue is full and the window shut.
TEST(Forward, ClosingAfterWritesSendsEverythingWrittenFirst) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  constexpr size_t kWrite = 64 * 1024;
  std::string chunk(kWrite, '\0');
  size_t written = 0;  // by the writes that succeeded; the one that timed out may add some
  for (;;) {
    for (size_t i = 0; i < kWrite; ++i) chunk[i] = streamByte(written + i);
    Error e = stream->write(bytes(chunk), withTimeout(1s));
    if (e) {
      ASSERT_TRUE(e.is(errDeadlineExceeded())) << e.text();
      break;
    }
    written += kWrite;
    ASSERT_LT(written, size_t{512} << 20) << "the writes never waited";
  }
  stream->close();
  const std::string got = readAll(*remote, withTimeout(30s), written + kWrite + 1);
  ASSERT_GE(got.size(), written);
  ASSERT_LE(got.size(), written + kWrite);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], streamByte(i)) << "at byte " << i;
  }
}

// A stream closed while the remote client keeps sending: data still in flight for the closed
// channel must not upset the connection, which goes on carrying other forwarded connections.
TEST(Forward, ClosingWhileDataIsInFlightLeavesTheConnectionUsable) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string chunk(64 * 1024, 'x');
    while (!stop && !remote->write(bytes(chunk), nullptr)) {
    }
  });
  std::vector<std::byte> buf(64 * 1024);
  ASSERT_GT(stream->read(buf, withTimeout(10s)).n, 0u);
  stream->close();
  f.relay->waitFor("forwarded-close-received");

  auto second = f.remote();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->write(bytes("still here"), nullptr));
  auto stream2 = f.accept();
  ASSERT_TRUE(stream2);
  EXPECT_EQ(readExactly(*stream2, 10, withTimeout(10s)), "still here");
  stop = true;
  remote->close();
  sender.join();
}

// A 64-bit digest of the data, eight bytes at a time (the data is large and the build slow).
uint64_t digest(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    h = (h ^ w) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; i < data.size(); ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  return h ^ data.size();
}

// Many forwarded connections at once, each carrying its own random data both ways: every byte
// arrives, in order, on the right connection.
TEST(Forward, ManyConcurrentStreamsCarryRandomDataWithoutLoss) {
  constexpr int kStreams = 20;
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer looks for races, which a smaller volume shows as well, ten times slower.
  constexpr size_t kBytes = 1024 * 1024;  // each way, per stream
#else
  constexpr size_t kBytes = 2 * 1024 * 1024;  // each way, per stream
#endif
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());

  struct Pair {
    std::unique_ptr<Stream> remote, stream;
    std::string up, down;  // remote -> program, program -> remote
  };
  std::vector<Pair> pairs(kStreams);
  // Each remote client names itself in its first 4 bytes: accept hands connections out in the
  // relay's order, which need not be the order the clients connected in.
  for (int i = 0; i < kStreams; ++i) {
    pairs[i].remote = f.remote();
    ASSERT_TRUE(pairs[i].remote);
    pairs[i].up = randomBytes(kBytes, 2 * i + 1);
    pairs[i].down = randomBytes(kBytes, 2 * i + 2);
    const std::string id = "#" + std::to_string(100 + i);
    ASSERT_FALSE(pairs[i].remote->write(bytes(id), nullptr));
  }
  for (int i = 0; i < kStreams; ++i) {
    auto s = f.accept();
    ASSERT_TRUE(s);
    const int id = std::stoi(readExactly(*s, 4, withTimeout(10s)).substr(1)) - 100;
    ASSERT_TRUE(id >= 0 && id < kStreams && !pairs[id].stream);
    pairs[id].stream = std::move(s);
  }

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> gotUp(kStreams), gotDown(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    auto& p = pairs[i];
    threads.emplace_back([&p] { EXPECT_FALSE(p.remote->write(bytes(p.up), nullptr)); });
    threads.emplace_back([&p] { EXPECT_FALSE(p.stream->write(bytes(p.down), withTimeout(30s))); });
    threads.emplace_back(
        [&, i] { gotUp[i] = readExactly(*pairs[i].stream, kBytes, withTimeout(30s)); });
    threads.emplace_back(
        [&, i] { gotDown[i] = readExactly(*pairs[i].remote, kBytes, withTimeout(30s)); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(gotUp[i].size(), kBytes) << "stream " << i;
    EXPECT_EQ(digest(gotUp[i]), digest(pairs[i].up)) << "stream " << i;
    EXPECT_EQ(gotDown[i].size(), kBytes) << "stream " << i;
    EXPECT_EQ(digest(gotDown[i]), digest(pairs[i].down)) << "stream " << i;
  }
  const double mib = 2.0 * kStreams * kBytes / (1024 * 1024);
  std::printf("%d streams, %.0f MiB in %.2f s: %.1f MiB/s\n", kStreams, mib, seconds,
              mib / seconds);
  RecordProperty("MiBPerSecond", static_cast<int>(mib / seconds));
}

TEST(Forward, ClosingTheListenerCancelsTheForward) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  const uint16_t port = f.listener->port();
  std::thread waiter([&] {
    auto r = f.listener->accept(nullptr);
    EXPECT_TRUE(r.err.is(errClosed())) << r.err.text();
  });
  f.listener->close();
  waiter.join();
  auto cancel = TestRelay::only(f.relay->waitFor("cancel-tcpip-forward"), "cancel-tcpip-forward");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].str("address"), "0.0.0.0");
  EXPECT_EQ(cancel[0].num("port"), port);
  EXPECT_FALSE(dialTcp("127.0.0.1", port, 2s).ok());  // the relay no longer listens
}

// Contexts end waits: the deadline of a read, a write and an accept; a cancel from another
// thread. Nothing else could end these waits (nobody connects, sends or reads), so each ends by
// its context, not before its deadline. A read that ended this way leaves the stream usable.
TEST(Forward, ContextsEndBlockedWaitsPromptly) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto start = Clock::now();
  auto accepted = f.listener->accept(withTimeout(200ms));
  EXPECT_TRUE(accepted.err.is(errDeadlineExceeded())) << accepted.err.text();
  EXPECT_GE(Clock::now() - start, 200ms);

  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  std::vector<std::byte> buf(1024);
  start = Clock::now();
  auto r = stream->read(buf, withTimeout(200ms));
  EXPECT_TRUE(r.err.is(errDeadlineExceeded())) << r.err.text();
  EXPECT_GE(Clock::now() - start, 200ms);

  // The remote client reads nothing, so the window closes and the write waits.
  const std::string big(64 * 1024 * 1024, 'w');
  start = Clock::now();
  Error w = stream->write(bytes(big), withTimeout(500ms));
  EXPECT_TRUE(w.is(errDeadlineExceeded())) << w.text();
  EXPECT_GE(Clock::now() - start, 500ms);

  // A cancel from another thread, whether it comes before or during the wait.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller(cancel);
  r = stream->read(buf, ctx);
  canceller.join();
  EXPECT_TRUE(r.err.is(errCanceled())) << r.err.text();
  auto [actx, acancel] = Context::withCancel(Context::background());
  std::thread acceptCanceller(acancel);
  accepted = f.listener->accept(actx);
  acceptCanceller.join();
  EXPECT_TRUE(accepted.err.is(errCanceled())) << accepted.err.text();

  ASSERT_FALSE(remote->write(bytes("later"), nullptr));
  EXPECT_EQ(readExactly(*stream, 5, withTimeout(10s)), "later");
}

TEST(Forward, ClosingTheClientEndsEveryWait) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto remote = f.remote();
  ASSERT_TRUE(remote);
  std::shared_ptr<Stream> stream = f.accept();
  ASSERT_TRUE(stream);
  std::thread reader([&] {
    std::byte b[64];
    EXPECT_TRUE(stream->read(b, nullptr).err.is(errClosed()));
  });
  std::thread acceptor([&] { EXPECT_TRUE(f.listener->accept(nullptr).err.is(errClosed())); });
  f.client->close();
  reader.join();
  acceptor.join();
  EXPECT_TRUE(stream->write(bytes("x"), nullptr));
  f.relay->waitFor("connection-closed");
  // Everything may outlive the client, and go away in any order.
  f.client.reset();
  stream.reset();
  f.listener.reset();
}

TEST(Forward, LosingTheConnectionEndsEveryWait) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  std::thread reader([&] {
    std::byte b[64];
    auto r = stream->read(b, nullptr);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.is(errEndOfStream()));
  });
  std::thread acceptor([&] { EXPECT_TRUE(f.listener->accept(nullptr).err); });
  f.relay->drop();
  reader.join();
  acceptor.join();
  EXPECT_FALSE(f.client->newSession(withTimeout(5s)).ok());
}

// Forwarded connections that were confirmed and queued, but not yet taken, when the connection
// died: accept() does not hand them out (whoever took one would wait on it for ever).
TEST(Forward, ChannelsQueuedWhenTheConnectionDiesAreNotHandedOut) {
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  std::vector<std::unique_ptr<Stream>> remotes;
  for (int i = 0; i < 3; ++i) {
    remotes.push_back(f.remote());
    ASSERT_TRUE(remotes.back());
  }
  f.relay->waitFor("forwarded-opened", 3);
  // A round trip after the last open: the program has queued all three.
  auto session = f.client->newSession(withTimeout(10s));
  ASSERT_TRUE(session.ok()) << session.err.text();
  f.relay->drop();
  f.client->close();  // returns once the I/O thread has let the dead connection go
  auto accepted = f.listener->accept(withTimeout(5s));
  EXPECT_FALSE(accepted.ok()) << "a channel of the dead connection was handed out";
}

// A relay that sends beyond the window the program gave it has that channel closed; nothing past
// the window is kept, and the connection carries on.
TEST(Forward, DataBeyondTheWindowClosesTheChannel) {
  constexpr size_t kOverrun = 8u * 1024 * 1024;
  // What the program may hold for the channel: one window and the stream's buffer.
  constexpr size_t kHeld = 1280000 + 256 * 1024;
  auto f = Forward::open(R"({"forwardOverrun": )" + std::to_string(kOverrun) + "}");
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  // All of it reaches the program (a session's round trip after it) while nothing is read, so the
  // window is soon overrun. What came within the window is read, then the stream ends, and the
  // program closes it.
  f.relay->waitFor("forwarded-overrun-sent");
  ASSERT_TRUE(f.client->newSession(withTimeout(10s)).ok());
  const std::string got = readAll(*stream, withTimeout(10s), kOverrun);
  EXPECT_LE(got.size(), kHeld);
  EXPECT_EQ(got.find_first_not_of('o'), std::string::npos);
  f.relay->waitFor("forwarded-close-received");
  stream->close();
  EXPECT_TRUE(f.client->newSession(withTimeout(10s)).ok()) << "the connection did not carry on";
}

// The relay asks something of a forwarded connection and wants an answer: it is refused, and
// the connection carries on.
TEST(Forward, ChannelRequestsOnForwardedConnectionsAreRefused) {
  auto f = Forward::open(R"({"probeForwarded": "x-probe@tessavo.test"})");
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  auto reply =
      TestRelay::only(f.relay->waitFor("forwarded-request-reply"), "forwarded-request-reply");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].str("request"), "x-probe@tessavo.test");
  EXPECT_FALSE(reply[0].flag("success"));
  ASSERT_FALSE(remote->write(bytes("ok"), nullptr));
  EXPECT_EQ(readExactly(*stream, 2, withTimeout(10s)), "ok");
}

}  // namespace
}  // namespace tessavo::testing
