/*
 * Checks that startApp clears a leftover endpoint, shows Connecting and runs the tunnel once under
 * the app context. It also checks that beginTunnel called from two threads starts no second run,
 * and that appCancel may be called twice.
 */
#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "state/connection_state.h"

namespace tessavo {
namespace {

TEST(Lifecycle, StartsOneTunnelUnderTheAppContextAndCancelIsRepeatable) {
  resetConnectionState();
  setEndpoint("left over:1");
  std::atomic<int> runs{0};
  std::promise<ContextPtr> started;
  setTunnelRunnerForTests([&](const ContextPtr& ctx) {
    // Only the first run fulfils the promise, because a second set_value would throw.
    if (runs++ == 0) started.set_value(ctx);
  });
  startApp();
  EXPECT_EQ(endpointText(), "");
  EXPECT_EQ(statusKind(), StatusKind::connecting);
  EXPECT_EQ(*statusText(), "Connecting");

  const ContextPtr ctx = started.get_future().get();
  EXPECT_EQ(ctx, appContext());
  std::thread again([] { beginTunnel(); });
  beginTunnel();
  again.join();
  EXPECT_EQ(runs.load(), 1);

  EXPECT_FALSE(appContext()->done());
  appCancel();
  appCancel();
  EXPECT_EQ(appContext()->err(), errCanceled());
}

}  // namespace
}  // namespace tessavo
