// Limits a relay announces that no channel can work with: the channel is refused, and the
// connection goes on.
#include <gtest/gtest.h>

#include <vector>

#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

TEST(PeerLimits, ForwardedChannelWithMaximumPacketSizeZeroIsRefused) {
  auto f = Forward::open(R"({"forwardMaxPacket": 0})");
  ASSERT_TRUE(f.ready());
  auto remote = f.remote();
  ASSERT_TRUE(remote);

  auto refused = TestRelay::only(f.relay->waitFor("forwarded-refused"), "forwarded-refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].num("code"), 1);  // administratively prohibited

  // The refusal was sent after the client dealt with the channel: no stream came of it.
  auto stream = f.listener->accept(withTimeout(300ms));
  EXPECT_FALSE(stream.ok());
  // The relay drops the remote client it could not forward.
  std::vector<std::byte> buf(16);
  EXPECT_TRUE(remote->read(buf, withTimeout(10s)).err);
  // The connection is unharmed.
  EXPECT_TRUE(f.client->newSession(withTimeout(10s)).ok());
  EXPECT_TRUE(TestRelay::only(f.relay->events(), "forwarded-opened").empty());
}

}  // namespace
}  // namespace tessavo::testing
