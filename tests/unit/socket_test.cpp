// The socket module on real loopback sockets: the edges its callers rely on.
#include "base/socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/tcp_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

// Bounds a wait that should end at once; reaching it is the failure.
constexpr int kPatienceMs = 10000;

bool waitReadable(SocketHandle s) {
  SocketWait w{s, POLLIN};
  return pollSockets({&w, 1}, kPatienceMs) == 1;
}

// Our end as connectTcp leaves it (non-blocking), and the listener's accepted end (blocking).
struct TcpPair {
  Socket ours;
  Socket peer;
};

TcpPair connectedPair() {
  uint16_t port = 0;
  const Socket listener(static_cast<SocketHandle>(listenOn(0, &port)));
  auto ours = connectTcp("127.0.0.1", port, Clock::now() + 10s);
  if (!ours.ok()) return {};
  Socket peer(static_cast<SocketHandle>(::accept(listener.get(), nullptr, nullptr)));
  return {std::move(ours.value), std::move(peer)};
}

// Receives until the end of the stream, waiting as needed; the bytes, or nullopt on a failure.
std::optional<std::string> receiveToEnd(SocketHandle s) {
  std::string got;
  std::byte buf[4096];
  for (;;) {
    const SocketIo r = receiveSome(s, buf);
    if (r.state == SocketIo::ended) return got;
    if (r.state == SocketIo::failed) return std::nullopt;
    if (r.state == SocketIo::wouldBlock) {
      if (!waitReadable(s)) return std::nullopt;
      continue;
    }
    got.append(reinterpret_cast<const char*>(buf), r.n);
  }
}

SocketIo sendText(SocketHandle s, std::string_view text) {
  return sendSome(s, std::as_bytes(std::span(text.data(), text.size())));
}

TEST(ConnectTcp, RefusedPortFailsAtOnceWithTheConnectError) {
  const uint16_t port = unusedPort();
  auto sock = connectTcp("127.0.0.1", port, Clock::now() + 60s);
  ASSERT_FALSE(sock.ok());
  const std::string prefix = "connect 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(sock.err.text().rfind(prefix, 0), 0u) << sock.err.text();
  EXPECT_EQ(sock.err.text().find("timed out"), std::string::npos) << sock.err.text();
}

TEST(Socket, HalfCloseIsSeenByThePeerWhoCanStillAnswer) {
  TcpPair pair = connectedPair();
  ASSERT_TRUE(pair.ours && pair.peer);
  ASSERT_EQ(sendText(pair.ours.get(), "last words").n, 10u);
  ASSERT_TRUE(shutdownSend(pair.ours.get()));
  EXPECT_EQ(receiveToEnd(pair.peer.get()), "last words");
  ASSERT_EQ(sendText(pair.peer.get(), "answer").n, 6u);
  pair.peer.close();
  EXPECT_EQ(receiveToEnd(pair.ours.get()), "answer");
}

// A peer that does not read fills the socket: sends say so instead of blocking, and go on once
// the peer has read.
TEST(Socket, FullSocketWouldBlockAndTakesMoreOnceThePeerReads) {
  TcpPair pair = connectedPair();
  ASSERT_TRUE(pair.ours && pair.peer);
  std::byte buf[4096];
  EXPECT_EQ(receiveSome(pair.ours.get(), buf).state, SocketIo::wouldBlock);

  const std::vector<std::byte> block(64 * 1024, std::byte{7});
  size_t sent = 0;
  SocketIo r;
  for (int i = 0; i < 4096; ++i) {  // 256 MiB at most
    r = sendSome(pair.ours.get(), block);
    if (r.state != SocketIo::done) break;
    sent += r.n;
  }
  ASSERT_EQ(r.state, SocketIo::wouldBlock);
  ASSERT_GT(sent, 0u);

  size_t read = 0;
  while (read < sent) {
    const SocketIo got = receiveSome(pair.peer.get(), buf);
    ASSERT_EQ(got.state, SocketIo::done);
    read += got.n;
  }
  EXPECT_EQ(sendSome(pair.ours.get(), block).state, SocketIo::done);
}

TEST(SocketPair, IsConnectedAndNonBlocking) {
  auto pair = openSocketPair();
  ASSERT_TRUE(pair.ok()) << pair.err.text();
  auto& [a, b] = pair.value;
  std::byte buf[16];
  EXPECT_EQ(receiveSome(a.get(), buf).state, SocketIo::wouldBlock);
  ASSERT_EQ(sendText(b.get(), "x").state, SocketIo::done);
  ASSERT_TRUE(waitReadable(a.get()));
  const SocketIo got = receiveSome(a.get(), buf);
  EXPECT_EQ(got.state, SocketIo::done);
  EXPECT_EQ(got.n, 1u);
  EXPECT_EQ(receiveSome(a.get(), buf).state, SocketIo::wouldBlock);
}

#ifndef _WIN32
// A listener whose accept queue is full drops new connection attempts, so they hang. (Windows
// refuses them instead.)
class HangingConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Socket(static_cast<SocketHandle>(listenOn(0, &port_)));
    ASSERT_TRUE(listener_);
    ASSERT_EQ(::listen(listener_.get(), 0), 0);
    filler_ = connectTcp("127.0.0.1", port_, Clock::now() + 10s);
    ASSERT_TRUE(filler_.ok()) << filler_.err.text();
  }
  uint16_t port_ = 0;
  Socket listener_;
  Result<Socket> filler_ = Socket();
};

TEST_F(HangingConnect, EndsWhenItsTimeIsUp) {
  const auto start = Clock::now();
  auto sock = connectTcp("127.0.0.1", port_, start + 200ms);
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.err.text(), "connect 127.0.0.1:" + std::to_string(port_) + ": timed out");
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST_F(HangingConnect, EndsWithTheErrorOfAWaitThatGivesUp) {
  int waits = 0;
  auto sock =
      connectTcp("127.0.0.1", port_, Clock::now() + 60s, [&](SocketHandle, int) -> Result<bool> {
        if (++waits == 2) return errCanceled();
        return false;
      });
  EXPECT_EQ(sock.err, errCanceled());
  EXPECT_EQ(waits, 2);
}
#endif

}  // namespace
}  // namespace tessavo::testing
