// A remote client that connects the moment the forward is granted: the server's open for it
// arrives in the same read as the grant. The listener must still take its port from the grant,
// and the early connection is a forwarded connection like any other.
#include <gtest/gtest.h>

#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

TEST(EarlyOpen, ConnectionOpenedWithTheGrantIsForwardedAndThePortIsTheGrantedOne) {
  auto f = Forward::open(R"({"connectOnGrant": {"data": "first in"}})");
  ASSERT_TRUE(f.ready());
  // The relay put the grant and the open in one write; otherwise this test shows nothing.
  auto events = f.relay->waitFor("grant-with-open");
  auto fwd = TestRelay::only(events, "tcpip-forward");
  ASSERT_EQ(fwd.size(), 1u);
  const long long granted = fwd[0].num("assignedPort");
  EXPECT_EQ(f.listener->port(), granted);

  auto early = f.accept();
  ASSERT_TRUE(early);
  EXPECT_EQ(readExactly(*early, 8, withTimeout(10s)), "first in");
  ASSERT_FALSE(early->write(bytes("welcome"), withTimeout(10s)));
  early->close();
  auto done = TestRelay::only(f.relay->waitFor("early-client-done"), "early-client-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].str("received"), "welcome");

  // Later remote clients of the same port reach the listener too.
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  ASSERT_FALSE(remote->write(bytes("second"), nullptr));
  EXPECT_EQ(readExactly(*stream, 6, withTimeout(10s)), "second");
  ASSERT_FALSE(stream->write(bytes("hello again"), withTimeout(10s)));
  EXPECT_EQ(readExactly(*remote, 11, withTimeout(10s)), "hello again");
  EXPECT_TRUE(TestRelay::only(f.relay->events(), "forwarded-refused").empty());

  // The cancel names the granted port.
  f.listener->close();
  auto cancel = TestRelay::only(f.relay->waitFor("cancel-tcpip-forward"), "cancel-tcpip-forward");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].num("port"), granted);
}

}  // namespace
}  // namespace tessavo::testing
