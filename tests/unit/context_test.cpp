/*
 * Checks Context: cancellation passes down a chain of derived contexts but not up it, and a passed
 * deadline is reported as errDeadlineExceeded rather than errCanceled. A child keeps its parent's
 * earlier deadline, waitUntil returns on cancel or at the deadline, and an onCancel subscription
 * no longer runs once its handle is reset.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessavo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenWithCancellation) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  // The hour never passes during the test, so only the cancel above it can end this context.
  auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->err());
  cancel();
  EXPECT_EQ(parent->err(), errCanceled());
  EXPECT_EQ(child->err(), errCanceled());
  EXPECT_EQ(grandchild->err(), errCanceled());
  cancel();  // a second call changes nothing
  EXPECT_EQ(parent->err(), errCanceled());
}

TEST(Context, CancellingChildLeavesParentAlive) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(parent->done());
}

TEST(Context, PassedDeadlineIsToldApartFromCancellation) {
  auto [ctx, cancel] = Context::withDeadline(Context::background(), Clock::now() - 1ms);
  EXPECT_EQ(ctx->err(), errDeadlineExceeded());
  cancel();  // cancelling after the deadline keeps the deadline as the reason
  EXPECT_EQ(ctx->err(), errDeadlineExceeded());
  auto [child, cancelChild] = Context::withCancel(ctx);
  EXPECT_EQ(child->err(), errDeadlineExceeded());
}

// One minute from now comes before the child's own hour, so the child reports the parent's
// deadline.
TEST(Context, ChildInheritsTheEarlierDeadline) {
  const auto soon = Clock::now() + 1min;
  auto [parent, c1] = Context::withDeadline(Context::background(), soon);
  auto [later, c2] = Context::withTimeout(parent, 1h);
  EXPECT_EQ(later->deadline(), soon);
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture copies cancel into the thread, which calls it while this thread waits.
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(ctx->waitUntil(), errCanceled());
  t.join();
}

TEST(Context, WaitEndsAtDeadline) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5ms);
  EXPECT_EQ(ctx->waitUntil(), errDeadlineExceeded());
}

TEST(Context, SubscriptionRunsOnCancelAndNotAfterReset) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int calls = 0;
  auto kept = ctx->onCancel([&] { ++calls; });
  // If the reset handle's callback still ran, calls would reach 101 instead of 1.
  auto dropped = ctx->onCancel([&] { calls += 100; });
  dropped.reset();
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx->onCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tessavo
