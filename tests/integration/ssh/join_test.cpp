// A forwarded SSH channel joined with a real loopback TCP connection (joinPair): the channel
// copies both ways on its connection's I/O thread (ssh::ForwardedStream::join). The test plays
// the remote client, which reaches the program through the test relay, and the local server, the
// accepted end of the local connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// mingw-w64's winpthread: clock_gettime, CLOCK_PROCESS_CPUTIME_ID from GetProcessTimes.
#include <pthread_time.h>
#else
#include <sys/socket.h>
#include <time.h>
#endif

#include "tests/integration/ssh/join_fixture.h"

namespace tessavo::testing {
namespace {

// The size of a socket's buffer (SO_SNDBUF or SO_RCVBUF) as the system reports it now.
size_t socketBuffer(std::intptr_t sock, int option) {
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(static_cast<SocketFd>(sock), SOL_SOCKET, option, reinterpret_cast<char*>(&got), &len);
  return static_cast<size_t>(got);
}

// Sets a socket's buffer and returns what the system made of it.
size_t setSocketBuffer(std::intptr_t sock, int option, int size) {
  setsockopt(static_cast<SocketFd>(sock), SOL_SOCKET, option, reinterpret_cast<const char*>(&size),
             sizeof size);
  return socketBuffer(sock, option);
}

// What the two far ends of one pair send, and which of them reads nothing until the other's
// flood is held back.
struct Traffic {
  const char* name;
  size_t early;  // sent by the remote client before the join
  size_t up;     // sent by the remote client while joined
  size_t down;   // sent by the local server while joined
  enum Stall { none, localServer, remoteClient } stall;
};

void PrintTo(const Traffic& t, std::ostream* os) {
  *os << t.name;
}

using JoinTraffic = JoinWith<Traffic>;

TEST_P(JoinTraffic, EveryByteArrivesIntactAndInOrder) {
  const Traffic& t = GetParam();
  const std::string up = randomBytes(t.early + t.up, 1);
  const std::string down = randomBytes(t.down, 2);

  auto remote = f.remote();
  ASSERT_TRUE(remote);
  ASSERT_FALSE(remote->write(bytes(up).first(t.early), bound.ctx()));
  auto forwarded = f.accept();
  ASSERT_TRUE(forwarded);
  // The early bytes now wait in the channel's buffer and in libssh, as when the local server
  // takes its time to accept.
  throughIoThread(f);
  auto pair = startJoin(std::move(forwarded), std::move(remote));

  BackgroundWriter upWriter(*pair->remote, bytes(up).subspan(t.early), bound.ctx());
  BackgroundWriter downWriter(*pair->localServer, bytes(down), bound.ctx());
  if (t.stall == Traffic::localServer) {
    const long long held = upstreamHeldBack();
    EXPECT_LT(upWriter.written(), t.up) << "nothing held the remote client back";
    std::printf("the remote client was held back after %.1f MiB (the relay put %.2f MiB in)\n",
                static_cast<double>(upWriter.written() + t.early) / kMiB,
                static_cast<double>(held) / kMiB);
  }
  if (t.stall == Traffic::remoteClient) {
    const size_t held = downstreamHeldBack(downWriter);
    EXPECT_LT(held, t.down) << "nothing held the local server back";
    std::printf("the local server was held back after %.1f MiB\n",
                static_cast<double>(held) / kMiB);
  }
  // Reading lets both floods go on to their last byte.
  std::string gotDown;
  std::thread remoteReader([&] { gotDown = readExactly(*pair->remote, down.size(), bound.ctx()); });
  const std::string gotUp = readExactly(*pair->localServer, up.size(), bound.ctx());
  remoteReader.join();
  EXPECT_FALSE(upWriter.join());
  EXPECT_FALSE(downWriter.join());
  EXPECT_EQ(difference(gotUp, up), "") << "remote client to local server";
  EXPECT_EQ(difference(gotDown, down), "") << "local server to remote client";

  // Both far ends go; only then does the pair end.
  pair->remote.reset();
  pair->localServer.reset();
  EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
  expectCopiedInside(*pair);
  f.relay->waitFor("forwarded-close-received");
}

#ifdef __SANITIZE_THREAD__
// ThreadSanitizer finds races in less traffic just as well, many times slower.
constexpr size_t kEachWay = 2 * kMiB;
#else
constexpr size_t kEachWay = 8 * kMiB;
#endif
constexpr size_t kEachWayHalf = kEachWay / 2;
// Far more than every buffer on the way holds: the TCP connections at both ends, the relay,
// one SSH window, and the channel's own.
constexpr size_t kFlood = 32 * kMiB;

INSTANTIATE_TEST_SUITE_P(
    Join, JoinTraffic,
    ::testing::Values(Traffic{"BothWaysAtOnce", 1 * kMiB, kEachWay, kEachWay, Traffic::none},
                      Traffic{"SlowLocalServer", 0, kFlood, 0, Traffic::localServer},
                      Traffic{"SlowRemoteClient", 0, 0, kFlood, Traffic::remoteClient}),
    [](const auto& info) { return std::string(info.param.name); });

// A remote client that sends, then closes and goes away, and what the local server does next.
struct RemoteEnd {
  const char* name;
  bool beforeJoin;   // the remote client is gone before the join
  bool localWrites;  // then the local server writes; otherwise it closes
};

void PrintTo(const RemoteEnd& e, std::ostream* os) {
  *os << e.name;
}

using RemoteClosesFirst = JoinWith<RemoteEnd>;

TEST_P(RemoteClosesFirst, TheLocalServerGetsEverythingThenTheEnd) {
  const RemoteEnd& e = GetParam();
  auto remote = f.remote();
  ASSERT_TRUE(remote);
  // Written while the local server reads nothing, so the end arrives behind bytes still on their
  // way: in the relay, the channel's buffer, libssh or the local connection.
  const std::string sent = randomBytes(2 * kMiB, 3);
  std::unique_ptr<JoinedPair> pair;
  if (e.beforeJoin) {
    ASSERT_FALSE(remote->write(bytes(sent), bound.ctx()));
    remote.reset();  // the remote client closes and goes away
    auto forwarded = f.accept();
    ASSERT_TRUE(forwarded);
    throughIoThread(f);
    pair = startJoin(std::move(forwarded));
  } else {
    auto forwarded = f.accept();
    ASSERT_TRUE(forwarded);
    pair = startJoin(std::move(forwarded), std::move(remote));
    ASSERT_FALSE(pair->remote->write(bytes(sent), bound.ctx()));
    pair->remote.reset();
  }
  EXPECT_EQ(difference(readExactly(*pair->localServer, sent.size(), bound.ctx()), sent), "");
  // A local server that waits for requests learns that its client has gone, with nothing lost
  // before; the other direction stays open for its answer.
  EXPECT_TRUE(readsTheEnd(*pair->localServer, bound.ctx())) << "the end was not passed on";
  throughIoThread(f);
  EXPECT_FALSE(pair->pairEnded()) << "a half-close ended the pair";

  if (e.localWrites) {
    // What it writes cannot reach the remote client: the relay closes the channel (maybe only
    // after more than one write), and that ends the pair.
    const std::string reply = "reply";
    while (!pair->pairEnded()) {
      if (pair->localServer->write(bytes(reply), bound.ctx())) break;
    }
    EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
    EXPECT_TRUE(endsWithoutData(*pair->localServer, bound.ctx()))
        << "the local connection is still open";
  } else {
    pair->localServer.reset();
    EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
  }
  expectCopiedInside(*pair);
  f.relay->waitFor("forwarded-close-received");
}

INSTANTIATE_TEST_SUITE_P(
    Join, RemoteClosesFirst,
    ::testing::Values(RemoteEnd{"WhileJoinedThenLocalServerWrites", false, true},
                      RemoteEnd{"WhileJoinedThenLocalServerCloses", false, false},
                      RemoteEnd{"BeforeJoinThenLocalServerWrites", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A remote client that sends nothing and leaves, while the local server waits for requests (as a
// USB server does, holding the device for its client): the local connection ends.
TEST_F(Join, ARemoteClientThatLeavesEndsTheIdleLocalConnection) {
  auto pair = connectAndJoin();
  ASSERT_TRUE(pair);
  ASSERT_FALSE(pair->remote->write(bytes("hello"), bound.ctx()));
  EXPECT_EQ(readExactly(*pair->localServer, 5, bound.ctx()), "hello");
  pair->remote.reset();

  EXPECT_TRUE(readsTheEnd(*pair->localServer, bound.ctx()));
  pair->localServer.reset();  // as a server does at its client's end
  EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
  expectCopiedInside(*pair);
  f.relay->waitFor("forwarded-close-received");
}

// A download whose sender closes when it is done (iperf3's reverse mode, an HTTP/1.0 reply):
// the remote client reads every byte, then the end, while it still has its own bytes to send.
TEST_F(Join, ALocalServerThatClosesEndsTheDownloadAfterEveryByte) {
  auto pair = connectAndJoin();
  ASSERT_TRUE(pair);
  const std::string down = randomBytes(8 * kMiB, 5);

  // The sender's end follows its last bytes at once; it still reads what the client says.
  std::thread sender([&] {
    EXPECT_FALSE(pair->localServer->write(bytes(down), bound.ctx()));
    EXPECT_FALSE(pair->localServer->closeWrite());
  });
  EXPECT_EQ(difference(readExactly(*pair->remote, down.size(), bound.ctx()), down), "");
  EXPECT_TRUE(readsTheEnd(*pair->remote, bound.ctx())) << "the download never ended";
  sender.join();
  EXPECT_FALSE(pair->pairEnded());

  // The other way still works after the half-close.
  const std::string up = randomBytes(1 * kMiB, 6);
  ASSERT_FALSE(pair->remote->write(bytes(up), bound.ctx()));
  EXPECT_EQ(difference(readExactly(*pair->localServer, up.size(), bound.ctx()), up), "");
  pair->remote.reset();
  EXPECT_TRUE(readsTheEnd(*pair->localServer, bound.ctx()));
  EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
  expectCopiedInside(*pair);
  f.relay->waitFor("forwarded-close-received");
}

// One side half-closes while the other keeps sending: every byte arrives both ways, each end
// after its bytes, and the pair ends once both sides have ended.
struct HalfClose {
  const char* name;
  bool remoteFirst;  // the remote client half-closes first; otherwise the local server
};

void PrintTo(const HalfClose& h, std::ostream* os) {
  *os << h.name;
}

using JoinHalfClose = JoinWith<HalfClose>;

TEST_P(JoinHalfClose, TheOtherDirectionGoesOnIntact) {
  const HalfClose& h = GetParam();
  auto pair = connectAndJoin();
  ASSERT_TRUE(pair);
  Stream& first = h.remoteFirst ? *pair->remote : *pair->localServer;
  Stream& second = h.remoteFirst ? *pair->localServer : *pair->remote;
  const std::string early = randomBytes(2 * kMiB, 7);     // from first, before its end
  const std::string late = randomBytes(kEachWayHalf, 8);  // from second, all the while

  BackgroundWriter lateWriter(second, bytes(late), bound.ctx());
  std::thread ender([&] {
    EXPECT_FALSE(first.write(bytes(early), bound.ctx()));
    EXPECT_FALSE(first.closeWrite());
  });
  std::string gotLate;
  std::thread lateReader([&] { gotLate = readExactly(first, late.size(), bound.ctx()); });
  EXPECT_EQ(difference(readExactly(second, early.size(), bound.ctx()), early), "");
  EXPECT_TRUE(readsTheEnd(second, bound.ctx()));
  ender.join();
  lateReader.join();
  EXPECT_EQ(difference(gotLate, late), "");
  EXPECT_FALSE(lateWriter.join());
  EXPECT_FALSE(pair->pairEnded()) << "the pair ended with one direction still open";

  ASSERT_FALSE(second.closeWrite());
  EXPECT_TRUE(readsTheEnd(first, bound.ctx()));
  EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
  expectCopiedInside(*pair);
  f.relay->waitFor("forwarded-close-received");
}

INSTANTIATE_TEST_SUITE_P(Join, JoinHalfClose,
                         ::testing::Values(HalfClose{"RemoteClientFirst", true},
                                           HalfClose{"LocalServerFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A local server that resets its connection ends the pair at once, idle remote client or not.
TEST_F(Join, ALocalResetEndsThePairAtOnce) {
#ifdef _WIN32
  // Under Wine a close with a zero linger time does not reach the other end of a loopback
  // connection as a reset (the pair sees an end of stream, or nothing), so there is no reset to
  // test with.
  GTEST_SKIP() << "no reset to test with under Wine";
#endif
  auto pair = connectAndJoin();
  ASSERT_TRUE(pair);
  ASSERT_FALSE(pair->localServer->write(bytes("banner"), bound.ctx()));
  EXPECT_EQ(readExactly(*pair->remote, 6, bound.ctx()), "banner");

  resetConnection(pair->localServer);
  EXPECT_TRUE(pair->waitForEnd(bound.deadline()));
  EXPECT_TRUE(endsWithoutData(*pair->remote, bound.ctx()));
  expectCopiedInside(*pair);
  f.relay->waitFor("forwarded-close-received");
}

// A local server that reads slower than the remote client sends: what the program lets in for the
// pair stays within one SSH window (libssh's 1,280,000 bytes) and the channel's own buffer. libssh
// grew the window back to its full size after each read without counting what it still held, so
// each read of the slow local server let another window's worth in. (A local server that reads
// nothing never shows that: without reads, no window grows.)
TEST_F(Join, ASlowLocalServerHoldsTheFloodWithinOneWindow) {
  constexpr size_t kPiece = 64 * 1024;
  // Small, fixed buffers on the local connection, so that what the system holds there is known.
  size_t kernel = 0;
  auto pair = connectAndJoin([&](TcpPair& local) {
    kernel = setSocketBuffer(local.client->nativeSocket(), SO_SNDBUF, 64 * 1024) +
             setSocketBuffer(local.server->nativeSocket(), SO_RCVBUF, 64 * 1024);
  });
  ASSERT_TRUE(pair);
  const std::string up = randomBytes(kFlood / 2, 9);
  BackgroundWriter flood(*pair->remote, bytes(up), bound.ctx());

  // 64 KiB every 10 ms: 6.4 MB/s, far below what the relay and the program carry.
  std::string got;
  while (got.size() < 4 * kMiB) {
    const std::string piece = readExactly(*pair->localServer, kPiece, bound.ctx());
    ASSERT_EQ(piece.size(), kPiece);
    got += piece;
    std::this_thread::sleep_for(10ms);
  }
  // The local server stops reading; the remote client is held back once everything on the way
  // is full.
  const long long sent = upstreamHeldBack(got.size());
  EXPECT_GE(sent, 0);
  ASSERT_EQ(f.relay->forwardedSent().size(), 1u);
  const auto held = sent - static_cast<long long>(got.size());
  std::printf("the relay sent %.2f MiB more than the local server read (%.2f MiB in its socket)\n",
              static_cast<double>(held) / kMiB, static_cast<double>(kernel) / kMiB);
  EXPECT_LE(held, static_cast<long long>(kWindow + kChannelBuffer + kernel + kPiece));

  got += readExactly(*pair->localServer, up.size() - got.size(), bound.ctx());
  EXPECT_FALSE(flood.join());
  EXPECT_EQ(difference(got, up), "");
  expectCopiedInside(*pair);
}

TEST_F(Join, ClosingTheSshConnectionEndsEveryJoinedPair) {
  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<JoinedPair>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(connectAndJoin());
    ASSERT_TRUE(pairs.back());
    auto& p = *pairs.back();
    // Joined both ways, then idle.
    ASSERT_FALSE(p.remote->write(bytes("up"), bound.ctx()));
    EXPECT_EQ(readExactly(*p.localServer, 2, bound.ctx()), "up");
    ASSERT_FALSE(p.localServer->write(bytes("down"), bound.ctx()));
    EXPECT_EQ(readExactly(*p.remote, 4, bound.ctx()), "down");
  }

  f.client->close();
  for (int i = 0; i < kPairs; ++i) {
    auto& p = *pairs[i];
    EXPECT_TRUE(p.waitForEnd(bound.deadline())) << "pair " << i;
    EXPECT_TRUE(endsWithoutData(*p.localServer, bound.ctx())) << "pair " << i;
    EXPECT_TRUE(endsWithoutData(*p.remote, bound.ctx())) << "pair " << i;
    expectCopiedInside(p);
  }
}

// CPU time of the whole process so far, every thread's.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void shutdownSending(const TcpStream& s) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s.nativeSocket()), SD_SEND);
#else
  ::shutdown(static_cast<int>(s.nativeSocket()), SHUT_WR);
#endif
}

// The program holds bytes for a local server that reads nothing, and cannot read what that
// server sent (the remote client reads nothing either) or has read its end: the local socket
// is watched for writability only. Nothing else on it may wake the I/O thread; Windows' poll
// emulation in libssh reported readability and hang-up for such a socket, and the thread spun.
struct Blocked {
  const char* name;
  bool halfClosed;  // else the local server's bytes wait unread in the local socket
};

void PrintTo(const Blocked& b, std::ostream* os) {
  *os << b.name;
}

using WaitingToWrite = JoinWith<Blocked>;

TEST_P(WaitingToWrite, TheIoThreadSleepsUntilTheLocalServerReads) {
  auto pair = connectAndJoin();
  ASSERT_TRUE(pair);

  const std::string up = randomBytes(kFlood, 7);
  auto upWriter = std::make_unique<BackgroundWriter>(*pair->remote, bytes(up), bound.ctx());
  ASSERT_GE(upstreamHeldBack(), 0);
  const std::string down = randomBytes(kFlood, 8);
  std::unique_ptr<BackgroundWriter> downWriter;
  if (GetParam().halfClosed) {
    shutdownSending(*pair->localServer);
  } else {
    downWriter = std::make_unique<BackgroundWriter>(*pair->localServer, bytes(down), bound.ctx());
    ASSERT_GT(downstreamHeldBack(*downWriter), 0u);
  }
  throughIoThread(f);

  // A measured stretch, not a wait for anything: a spinning loop burns much of it (under Wine
  // the rest goes to the wine server).
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double used = processCpuSeconds() - before;
  EXPECT_LT(used, 0.05) << "the process used " << used << " s of CPU in 1 s of waiting";

  // The wait was for writability: every byte still reaches the local server, and the other
  // way every byte reaches the remote client once it reads.
  std::string gotDown;
  std::thread remoteReader([&] {
    if (downWriter) gotDown = readExactly(*pair->remote, down.size(), bound.ctx());
  });
  EXPECT_EQ(difference(readExactly(*pair->localServer, up.size(), bound.ctx()), up), "");
  remoteReader.join();
  EXPECT_FALSE(upWriter->join());
  if (downWriter) {
    EXPECT_FALSE(downWriter->join());
    EXPECT_EQ(difference(gotDown, down), "");
  }
  expectCopiedInside(*pair);
}

INSTANTIATE_TEST_SUITE_P(Join, WaitingToWrite,
                         ::testing::Values(Blocked{"LocalServerSentUnreadBytes", false},
                                           Blocked{"LocalServerHalfClosed", true}));

// The local server of the many-pairs test: a 4-byte length, then that many bytes; all of it
// goes back as it comes, then the server closes.
void echoAnnounced(Stream& s, const ContextPtr& ctx) {
  const std::string header = readExactly(s, 4, ctx);
  uint32_t left = 0;
  if (header.size() == 4) std::memcpy(&left, header.data(), 4);
  bool ok = header.size() == 4 && !s.write(bytes(header), ctx);
  std::vector<std::byte> buf(16 * 1024);
  while (ok && left > 0) {
    const ReadResult r = s.read(std::span(buf).first(std::min<size_t>(buf.size(), left)), ctx);
    ok = !(r.n > 0 && s.write(std::span(buf).first(r.n), ctx)) && !r.err;
    left -= static_cast<uint32_t>(r.n);
  }
  s.close();
}

TEST_F(Join, ManyPairsAtOnceEachGetTheirOwnEcho) {
  constexpr int kPairs = 50;
  std::vector<std::string> sent(kPairs), echoed(kPairs);
  std::mt19937 rng(4);
  for (int i = 0; i < kPairs; ++i) {
    const auto n = std::uniform_int_distribution<uint32_t>(1, 256 * 1024)(rng);
    sent[i].assign(4, '\0');
    std::memcpy(sent[i].data(), &n, 4);
    sent[i] += randomBytes(n, 100 + i);
  }

  // Remote clients connect all at once; the relay hands their connections out in its own order.
  std::vector<std::thread> clients;
  for (int i = 0; i < kPairs; ++i) {
    clients.emplace_back([&, i] {
      auto remote = f.remote();
      if (!remote) return;
      BackgroundWriter writer(*remote, bytes(sent[i]), bound.ctx());
      echoed[i] = readExactly(*remote, sent[i].size(), bound.ctx());
      EXPECT_FALSE(writer.join()) << "client " << i;
    });
  }
  std::vector<std::unique_ptr<JoinedPair>> pairs;
  std::vector<std::thread> servers;
  for (int i = 0; i < kPairs; ++i) {
    auto forwarded = f.accept();
    if (!forwarded) break;
    pairs.push_back(startJoin(std::move(forwarded)));
    servers.emplace_back(
        [&p = *pairs.back(), this] { echoAnnounced(*p.localServer, bound.ctx()); });
  }
  for (auto& t : clients) t.join();
  for (auto& t : servers) t.join();
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(difference(echoed[i], sent[i]), "") << "client " << i;
  }
  // Each local server closed after its echo and each remote client went: every pair ends.
  ASSERT_EQ(pairs.size(), size_t{kPairs});
  for (auto& p : pairs) {
    EXPECT_TRUE(p->waitForEnd(bound.deadline()));
    expectCopiedInside(*p);
  }
}

}  // namespace
}  // namespace tessavo::testing
