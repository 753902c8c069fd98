// The receive window of a forwarded channel, tuned to the link as TCP tunes its receive buffer:
// it grows while the peer fills it and nothing queues on the way, and settles just above what
// the link carries once bytes start to queue in front of a bottleneck, so that a bigger window
// turns into speed and not into queue that every other channel of the connection waits behind.
//
// The measure is the round trip of a grant: when the window is granted further, the first byte
// beyond the old edge cannot arrive before the grant reached the peer and the byte came back,
// so the time until it arrives is the round trip plus whatever queued in front of it. The
// smallest such time of the connection is the link's own round trip.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessavo::ssh {

// Bounds of the receive windows of one connection.
struct WindowLimits {
  uint32_t start = 1'280'000;     // a new channel's window: libssh's own
  uint32_t floor = 256 * 1024;    // never tuned below this
  uint32_t ceiling = 16 << 20;    // never above this, per channel
  uint64_t budget = 64ull << 20;  // growth beyond `start`, summed over the connection's channels
};

namespace detail {

using WindowClock = std::chrono::steady_clock;

// What the channels of one connection share: the link's round trip and the growth budget.
struct WindowPath {
  explicit WindowPath(const WindowLimits& l) : limits(l) {}
  WindowLimits limits;
  WindowClock::duration minRtt = WindowClock::duration::max();  // max: not measured yet
  uint64_t grown = 0;  // sum over channels of what their windows hold beyond limits.start
};

// What the channel looks like right now.
struct WindowSample {
  WindowClock::time_point now;
  uint64_t received = 0;  // data bytes received on the channel so far
  uint32_t window = 0;    // window the peer still has
  uint64_t backlog = 0;   // received and not yet taken by the local side
};

class WindowTuner {
 public:
  explicit WindowTuner(const WindowPath& path) : max_(path.limits.start) {}
  WindowTuner(const WindowTuner&) = delete;
  WindowTuner& operator=(const WindowTuner&) = delete;

  // Looks at the channel once per turn of the I/O loop; the window maximum to set when it
  // changes, else 0.
  uint32_t update(WindowPath& path, const WindowSample& s);
  // The channel ends: its growth goes back to the budget.
  void release(WindowPath& path);

  uint32_t max() const { return max_; }

 private:
  uint32_t resize(WindowPath& path, uint64_t wanted);

  uint32_t max_;
  uint64_t lastEdge_ = 0;  // received + window at the last look
  bool measuring_ = false;
  uint64_t measureEdge_ = 0;  // the edge before the grant being timed
  uint64_t measureFrom_ = 0;  // bytes received when it was seen
  WindowClock::time_point measureStart_{};
  uint32_t measureMax_ = 0;           // the window the peer could fill during it
  uint32_t startedMax_ = UINT32_MAX;  // the window maximum when the previous measure began
  double lastRate_ = 0;               // bytes per second over the previous measure
  bool shrank_ = false;  // the previous measure took window back, from this much queue:
  WindowClock::duration queueBefore_{};
};

}  // namespace detail
}  // namespace tessavo::ssh
