/*
 * Exercises BoundedQueue: first-in first-out order, a push that waits for room, and a pop that
 * ends on its own deadline or on a context's cancellation or timeout. push returns an error value,
 * which is falsy on success. pop returns a result with value and err. Threads play a concurrent
 * consumer or canceller.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessavo {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrder) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.push(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.pop().value, i);
}

TEST(BoundedQueue, PopTimesOutOnItsOwnDeadline) {
  BoundedQueue<int> q(1);
  auto r = q.pop(nullptr, Clock::now() + 5ms);
  EXPECT_EQ(r.err, errTimedOut());
}

TEST(BoundedQueue, PopEndsWithTheContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The cancel may run before or after pop starts waiting, and either order must give errCanceled.
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(q.pop(ctx).err, errCanceled());
  t.join();
}

TEST(BoundedQueue, ContextDeadlineIsReportedAsTheContextsError) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5ms);
  // The context's 5 ms timeout comes long before the pop's hour, so the error is the context's
  // errDeadlineExceeded, not errTimedOut.
  EXPECT_EQ(q.pop(ctx, Clock::now() + 1h).err, errDeadlineExceeded());
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_FALSE(q.push(1));
  std::thread consumer([&] { EXPECT_EQ(q.pop().value, 1); });
  EXPECT_FALSE(q.push(2));  // returns once the consumer made room
  consumer.join();
  EXPECT_EQ(q.pop().value, 2);
}

TEST(BoundedQueue, FullQueueAndEndedContextEndThePush) {
  BoundedQueue<int> q(1);
  ASSERT_FALSE(q.push(1));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_EQ(q.push(2, ctx), errCanceled());
  // A push refused for a full queue and an ended context leaves the one stored item untouched.
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, ItemThatIsThereIsTakenEvenWithAnEndedContext) {
  // No priority among ready events; an item that is there is a valid choice.
  BoundedQueue<int> q(1);
  ASSERT_FALSE(q.push(7));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto r = q.pop(ctx);
  EXPECT_TRUE(r.ok() || r.err == errCanceled());
}

}  // namespace
}  // namespace tessavo
