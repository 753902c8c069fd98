#include "tunnel/ssh/window_tuner.h"

#include <algorithm>

namespace tessavo::ssh::detail {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// A round trip this close to the link's own is one with nothing queued in front of it: a tenth
// of the round trip, or a millisecond on a short link (scheduling and encryption).
WindowClock::duration queueTolerance(WindowClock::duration minRtt) {
  return std::max<WindowClock::duration>(minRtt / 10, milliseconds(1));
}

// Once bytes queue, the window is set to what the link carried over a quarter more than its
// round trip, plus this long at that rate for the two ends' own processing: a queue of a
// quarter of a round trip, which still keeps a bottleneck busy.
constexpr double kRoundTripsKept = 1.25;
constexpr milliseconds kProcessing(4);

// On a link shorter than this the ends' own processing (encryption, scheduling) takes as long as
// the link and reads as queue: the window is not taken below its start there.
constexpr milliseconds kShortLink(10);

}  // namespace

uint32_t WindowTuner::update(WindowPath& path, const WindowSample& s) {
  const uint64_t edge = s.received + s.window;
  uint32_t changed = 0;
  if (measuring_ && s.received > measureEdge_) {
    measuring_ = false;
    const auto rtt =
        std::max<WindowClock::duration>(s.now - measureStart_, std::chrono::microseconds(1));
    path.minRtt = std::min(path.minRtt, rtt);
    auto queued = rtt - path.minRtt;
    if (shrank_ && queued > queueTolerance(path.minRtt) && queued * 5 >= queueBefore_ * 4) {
      // Taking window back did not take the queue away: the link's own round trip has grown
      // (another route), and shrinking further would only starve the channel.
      path.minRtt = rtt;
      queued = {};
    }
    shrank_ = false;
    const uint64_t bytes = s.received - measureFrom_;
    const double rate = static_cast<double>(bytes) / duration<double>(rtt).count();
    const bool noQueue = queued <= queueTolerance(path.minRtt);
    // Most of the window the peer could have had in flight crossed the link during the round
    // trip: the window is what limits.
    const bool filled = bytes >= measureMax_ / 2;
    const bool drained = s.backlog <= max_ / 8;
    if (noQueue && filled && drained) {
      changed = resize(path, 2 * static_cast<uint64_t>(max_));
    } else if (!noQueue) {
      const double best = std::max(rate, lastRate_);
      const double keep = kRoundTripsKept * duration<double>(path.minRtt).count() +
                          duration<double>(kProcessing).count();
      auto wanted = static_cast<uint64_t>(best * keep);
      if (path.minRtt < kShortLink) wanted = std::max<uint64_t>(wanted, path.limits.start);
      // Small corrections are left alone: they would only trade one measure's noise for
      // another's.
      if (wanted < max_ - max_ / 8) {
        changed = resize(path, wanted);
        shrank_ = changed != 0;
        queueBefore_ = queued;
      }
    }
    lastRate_ = rate;
  }
  // A grant seen since the last look starts the next measure, unless one is running. The very
  // first look only learns where the edge is, and a grant made before the window changed would
  // measure the old window.
  if (!measuring_ && changed == 0 && lastEdge_ != 0 && edge > lastEdge_) {
    measuring_ = true;
    measureEdge_ = lastEdge_;
    measureFrom_ = s.received;
    measureStart_ = s.now;
    // A window grown at the previous measure reaches the peer with the grants of this one.
    measureMax_ = std::min(max_, startedMax_);
    startedMax_ = max_;
  }
  lastEdge_ = edge;
  return changed;
}

uint32_t WindowTuner::resize(WindowPath& path, uint64_t wanted) {
  const WindowLimits& l = path.limits;
  wanted = std::clamp<uint64_t>(wanted, l.floor, std::max(l.floor, l.ceiling));
  const uint64_t had = max_ > l.start ? max_ - l.start : 0;
  uint64_t grows = wanted > l.start ? wanted - l.start : 0;
  if (grows > had) {
    const uint64_t left = path.grown - had <= l.budget ? l.budget - (path.grown - had) : 0;
    grows = std::min(grows, left);
    if (wanted > l.start) wanted = l.start + grows;
  }
  path.grown = path.grown - had + grows;
  if (wanted == max_) return 0;
  max_ = static_cast<uint32_t>(wanted);
  return max_;
}

void WindowTuner::release(WindowPath& path) {
  const uint64_t had = max_ > path.limits.start ? max_ - path.limits.start : 0;
  path.grown -= std::min(path.grown, had);
  max_ = path.limits.start;
}

}  // namespace tessavo::ssh::detail
