/*
 * Checks Error: the empty value means success, a wrapped inner error stays reachable by identity
 * through is and unwrap, and a sentinel is still found through two levels of wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tessavo {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
}

TEST(Error, WrapKeepsInnerReachable) {
  const Error inner = Error::make("request denied");
  // The inner error's text goes in place of %w.
  const Error outer = Error::wrap("forward: %w", inner);
  EXPECT_EQ(outer.text(), "forward: request denied");
  EXPECT_TRUE(outer.is(inner));
  EXPECT_EQ(outer.unwrap(), inner);
  EXPECT_FALSE(inner.is(outer));
  // Identity, not text: an equal text made elsewhere is another error.
  EXPECT_FALSE(outer.is(Error::make("request denied")));
}

TEST(Error, SentinelsSurviveWrapping) {
  const Error e = Error::wrap("dial: %w", Error::wrap("ssh: %w", errCanceled()));
  EXPECT_TRUE(e.is(errCanceled()));
  EXPECT_FALSE(e.is(errDeadlineExceeded()));
}

}  // namespace
}  // namespace tessavo
