// Limits a relay announces that no channel can work with: the channel is refused, and the
// connection goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

// libssh keeps 10 bytes of every data packet for the message header, so a maximum packet size
// of 10 or less carries no data: with exactly 10 its write loop queued empty packets for ever,
// and below 10 the size wrapped round to no limit at all.
class DatalessMaximumPacket : public ::testing::TestWithParam<int> {};

TEST_P(DatalessMaximumPacket, ForwardedChannelIsRefused) {
  auto f = Forward::open(R"({"forwardMaxPacket": )" + std::to_string(GetParam()) + "}");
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

INSTANTIATE_TEST_SUITE_P(PeerLimits, DatalessMaximumPacket, ::testing::Values(0, 9, 10));

// The smallest size that holds data: one byte per packet, and every byte gets through.
TEST(PeerLimits, ForwardedChannelWithOneByteMaximumPacketCarriesData) {
  auto f = Forward::open(R"({"forwardMaxPacket": 11})");
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  const std::string sent = "one byte per packet, both ways";
  ASSERT_FALSE(stream->write(std::as_bytes(std::span(sent)), withTimeout(10s)));
  EXPECT_EQ(readExactly(*remote, sent.size(), withTimeout(10s)), sent);
  ASSERT_FALSE(remote->write(std::as_bytes(std::span(sent)), withTimeout(10s)));
  EXPECT_EQ(readExactly(*stream, sent.size(), withTimeout(10s)), sent);
}

}  // namespace
}  // namespace tessavo::testing
