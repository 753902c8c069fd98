/*
 * Returns the process-wide Timing, made on first call and never freed.
 */
#include "base/timing.h"

namespace tessavo {

Timing& timing() {
  static Timing& t = *new Timing();
  return t;
}

}  // namespace tessavo
