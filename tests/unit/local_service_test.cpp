/*
 * Tests the local-service helpers: the address string, and the listening probe against a test TCP
 * server and against an unused port. Each test that moves the port sets it back to
 * LOCAL_SERVICE_PORT at its end, so later tests see the default.
 */
#include "tunnel/local_service.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/tcp_server.h"

namespace tessavo {
namespace {

using testing::TcpServer;

TEST(LocalService, AddressIsLoopbackAndThePort) {
  setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  EXPECT_EQ(localServiceAddr(), "127.0.0.1:32038");
}

TEST(LocalService, ProbeSeesARunningServerAndSendsNothing) {
  std::promise<int> bytesReceived;
  // The server sums the bytes it reads until a read fails, which happens when the probe closes its
  // connection. It then fulfils the promise that the test waits on.
  TcpServer server([&](Stream& s) {
    std::array<std::byte, 64> buf;
    int total = 0;
    for (;;) {
      auto r = s.read(buf, nullptr);
      total += static_cast<int>(r.n);
      if (r.err) break;
    }
    bytesReceived.set_value(total);
  });
  setLocalServicePortForTests(server.port());
  EXPECT_TRUE(localListening());
  // The probe's connection ends without a byte.
  EXPECT_EQ(bytesReceived.get_future().get(), 0);
  setLocalServicePortForTests(LOCAL_SERVICE_PORT);
}

TEST(LocalService, ProbeAnswersFalseWhenNothingListens) {
  setLocalServicePortForTests(testing::unusedPort());
  EXPECT_FALSE(localListening());
  setLocalServicePortForTests(LOCAL_SERVICE_PORT);
}

}  // namespace
}  // namespace tessavo
