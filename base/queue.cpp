/*
 * Made once and never freed, so identity comparisons with it always hold.
 */
#include "base/queue.h"

namespace tessavo {

const Error& errTimedOut() {
  static const Error& e = *new Error(Error::make("timed out"));
  return e;
}

}  // namespace tessavo
