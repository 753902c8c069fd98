// The receive window tuner against a simulated link: a sender with endless data that sends as
// far as the window lets it, a link with a round trip and an optional bottleneck with an
// unbounded queue in front of it, and a receiver that grants the window as the patched libssh
// does and whose local side takes the data at a given rate. Time is simulated in small steps.
#include "tunnel/ssh/window_tuner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessavo::ssh::detail {
namespace {

using namespace std::chrono_literals;
using Duration = WindowClock::duration;
using TimePoint = WindowClock::time_point;

constexpr Duration kStep = 250us;
constexpr double kMB = 1e6;
// libssh accepts a channel with this window; the first data received grants up to the maximum.
constexpr uint64_t kOpeningWindow = 32000;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Link {
  Duration rtt = 50ms;
  double bottleneck = 0;  // bytes per second; 0: none
  double drain = 0;       // bytes per second the receiver's local side takes; 0: all at once
};

// One channel: the sender's view of the window, and the receiver's libssh and tuner.
struct Channel {
  explicit Channel(WindowPath& path)
      : tuner(path), max(path.limits.start), window(kOpeningWindow), senderWindow(kOpeningWindow) {}
  WindowTuner tuner;
  uint32_t max;           // what the window and the backlog may hold together
  uint64_t window;        // granted and not received yet, as the receiver counts it
  uint64_t senderWindow;  // what the sender may still send
  uint64_t received = 0;
  uint64_t backlog = 0;  // received, not yet taken by the local side
  uint32_t largestMax = 0;
  bool open = true;
};

// Bytes of one channel on their way; `at` is when they arrive, or when they joined the queue.
struct Piece {
  size_t channel;
  uint64_t n;
  TimePoint at;
};

struct Sim {
  Sim(Link l, WindowLimits limits, size_t channels = 1) : link(l), path(limits) {
    for (size_t i = 0; i < channels; ++i) {
      chans.push_back(std::make_unique<Channel>(path));
      look(*chans.back());  // the first look, as the channel is adopted
    }
  }

  void run(Duration d, const std::function<void()>& eachStep = nullptr) {
    for (const TimePoint end = now + d; now < end;) {
      step();
      if (eachStep) eachStep();
    }
  }

  // Bytes per second the channels received together over the next d.
  double rateOver(Duration d) {
    uint64_t before = 0;
    for (const auto& c : chans) before += c->received;
    run(d);
    uint64_t after = 0;
    for (const auto& c : chans) after += c->received;
    return static_cast<double>(after - before) / seconds(d);
  }

  // The longest a byte served by the bottleneck waited in front of it over the next d.
  Duration worstQueueDelayOver(Duration d) {
    worstQueueDelay = Duration::zero();
    run(d);
    return worstQueueDelay;
  }

  void close(size_t i) {
    chans[i]->open = false;
    chans[i]->tuner.release(path);
  }

  // Growth beyond `start` that the open channels' windows hold.
  uint64_t growth() const {
    uint64_t sum = 0;
    for (const auto& c : chans) {
      if (c->open && c->max > path.limits.start) sum += c->max - path.limits.start;
    }
    return sum;
  }

  void step() {
    now += kStep;
    const Duration oneWay = link.rtt / 2;
    while (!grants.empty() && grants.front().at <= now) {
      chans[grants.front().channel]->senderWindow += grants.front().n;
      grants.pop_front();
    }
    for (size_t i = 0; i < chans.size(); ++i) {
      Channel& c = *chans[i];
      if (!c.open || c.senderWindow == 0) continue;
      if (link.bottleneck > 0) {
        queue.push_back({i, c.senderWindow, now});
      } else {
        inFlight.push_back({i, c.senderWindow, now + oneWay});
      }
      c.senderWindow = 0;
    }
    if (link.bottleneck > 0) serveBottleneck(oneWay);

    std::vector<bool> active(chans.size(), false);
    while (!inFlight.empty() && inFlight.front().at <= now) {
      const Piece p = inFlight.front();
      inFlight.pop_front();
      Channel& c = *chans[p.channel];
      if (!c.open) continue;
      ASSERT_LE(p.n, c.window) << "the sender overran the window";
      c.window -= p.n;
      c.received += p.n;
      c.backlog += p.n;
      active[p.channel] = true;
    }
    for (size_t i = 0; i < chans.size(); ++i) {
      Channel& c = *chans[i];
      if (!c.open) continue;
      const uint64_t take =
          link.drain > 0 ? std::min<uint64_t>(c.backlog, link.drain * seconds(kStep)) : c.backlog;
      c.backlog -= take;
      // libssh looks at the window when data arrives and when the application reads.
      if (active[i] || take > 0) grant(i, oneWay);
      look(c);
    }
  }

  // libssh (window-grows.patch): granted again once an eighth of the maximum is used, the
  // window and the backlog together never above the maximum.
  void grant(size_t i, Duration oneWay) {
    Channel& c = *chans[i];
    const uint64_t step = std::max<uint64_t>(c.max / 8, 32768);
    const uint64_t held = c.window + c.backlog;
    if (held >= c.max || c.max - held < step) return;
    const uint64_t newWindow = c.max - c.backlog;
    if (newWindow <= c.window) return;
    grants.push_back({i, newWindow - c.window, now + oneWay});
    c.window = newWindow;
  }

  void look(Channel& c) {
    WindowSample s;
    s.now = now;
    s.received = c.received;
    s.window = static_cast<uint32_t>(c.window);
    s.backlog = c.backlog;
    if (const uint32_t m = c.tuner.update(path, s); m != 0) c.max = m;
    EXPECT_EQ(c.max, c.tuner.max());
    c.largestMax = std::max(c.largestMax, c.max);
  }

  void serveBottleneck(Duration oneWay) {
    credit += link.bottleneck * seconds(kStep);
    while (!queue.empty() && credit >= 1) {
      Piece& p = queue.front();
      const auto n = std::min<uint64_t>(p.n, static_cast<uint64_t>(credit));
      credit -= static_cast<double>(n);
      worstQueueDelay = std::max(worstQueueDelay, now - p.at);
      inFlight.push_back({p.channel, n, now + oneWay});
      p.n -= n;
      if (p.n == 0) queue.pop_front();
    }
    if (queue.empty()) credit = std::min(credit, 1.0);  // an idle link saves nothing up
  }

  Link link;
  WindowPath path;
  std::vector<std::unique_ptr<Channel>> chans;
  TimePoint now{1h};
  std::deque<Piece> queue;     // in front of the bottleneck
  std::deque<Piece> inFlight;  // on the way to the receiver
  std::deque<Piece> grants;    // window adjusts on the way to the sender
  double credit = 0;
  Duration worstQueueDelay{};
};

// Without a bottleneck the window is all that limits: it grows to the ceiling, and the channel
// carries what a full window per round trip carries.
class Unbounded : public ::testing::TestWithParam<Duration> {};

TEST_P(Unbounded, WindowGrowsToTheCeiling) {
  const WindowLimits limits;
  Sim sim({.rtt = GetParam()}, limits);
  sim.run(40 * GetParam());
  const double rate = sim.rateOver(20 * GetParam());
  EXPECT_EQ(sim.chans[0]->max, limits.ceiling);
  EXPECT_GE(rate, 0.9 * limits.ceiling / seconds(GetParam()))
      << rate / kMB << " MB/s, window " << sim.chans[0]->max;
}

INSTANTIATE_TEST_SUITE_P(WindowTuner, Unbounded, ::testing::Values(50ms, 200ms),
                         [](const auto& info) { return std::to_string(info.param / 1ms) + "ms"; });

// Behind a bottleneck, the window settles just above the bandwidth-delay product: the
// bottleneck stays busy, and what waits in front of it is a fraction of the round trip. (At
// 12.5 MB/s and 50 ms the first window granted is twice the bandwidth-delay product.)
struct BottleneckCase {
  const char* name;
  Duration rtt;
  double bottleneck;
};

class Bottleneck : public ::testing::TestWithParam<BottleneckCase> {};

TEST_P(Bottleneck, KeepsTheLinkBusyWithoutAStandingQueue) {
  const auto& p = GetParam();
  Sim sim({.rtt = p.rtt, .bottleneck = p.bottleneck}, WindowLimits{});
  sim.run(60 * p.rtt);
  const double rate = sim.rateOver(20 * p.rtt);
  EXPECT_GE(rate, 0.9 * p.bottleneck) << rate / kMB << " MB/s";
  const Duration queued = sim.worstQueueDelayOver(20 * p.rtt);
  EXPECT_LE(queued, p.rtt / 2) << "bytes waited " << queued / 1us << " us in front of the "
                               << "bottleneck; window " << sim.chans[0]->max << ", BDP "
                               << p.bottleneck * seconds(p.rtt) << ", smallest round trip measured "
                               << sim.path.minRtt / 1us << " us";
}

INSTANTIATE_TEST_SUITE_P(WindowTuner, Bottleneck,
                         ::testing::Values(BottleneckCase{"FiftyMsAt12MBps", 50ms, 12.5 * kMB},
                                           BottleneckCase{"FiftyMsAt100MBps", 50ms, 100 * kMB},
                                           BottleneckCase{"TwoHundredMsAt5MBps", 200ms, 5 * kMB},
                                           BottleneckCase{"TwoHundredMsAt25MBps", 200ms, 25 * kMB}),
                         [](const auto& info) { return std::string(info.param.name); });

// A local side slower than the link is what limits: the window must not grow to buffer for it,
// and the sender still gets to send as fast as it is read.
struct SlowReaderCase {
  const char* name;
  Duration rtt;
  double drain;
};

class SlowReader : public ::testing::TestWithParam<SlowReaderCase> {};

TEST_P(SlowReader, WindowNeverGrows) {
  const auto& p = GetParam();
  const WindowLimits limits;
  Sim sim({.rtt = p.rtt, .drain = p.drain}, limits);
  sim.run(40 * p.rtt);
  const double rate = sim.rateOver(20 * p.rtt);
  EXPECT_LE(sim.chans[0]->largestMax, limits.start);
  EXPECT_EQ(sim.path.grown, 0u);
  EXPECT_GE(rate, 0.9 * p.drain) << rate / kMB << " MB/s";
}

INSTANTIATE_TEST_SUITE_P(WindowTuner, SlowReader,
                         ::testing::Values(SlowReaderCase{"FiftyMsAt1MBps", 50ms, 1 * kMB},
                                           SlowReaderCase{"FiftyMsAt4MBps", 50ms, 4 * kMB},
                                           SlowReaderCase{"TwoHundredMsAt1MBps", 200ms, 1 * kMB}),
                         [](const auto& info) { return std::string(info.param.name); });

// Channels that all want to grow share the budget: together they never hold more growth than it,
// and a channel that ends gives its growth back for the others.
TEST(WindowTuner, ChannelsShareTheBudget) {
  const WindowLimits limits;
  constexpr size_t kChannels = 12;  // 12 x 15 MiB of growth wanted, 64 MiB to share
  Sim sim({.rtt = 50ms}, limits, kChannels);
  const auto withinBudget = [&] {
    ASSERT_LE(sim.path.grown, limits.budget);
    ASSERT_EQ(sim.path.grown, sim.growth());
    for (const auto& c : sim.chans) ASSERT_LE(c->max, limits.ceiling);
  };
  sim.run(2s, withinBudget);
  EXPECT_EQ(sim.path.grown, limits.budget) << "the budget was not all used";

  std::vector<uint32_t> before;
  for (const auto& c : sim.chans) before.push_back(c->max);
  uint64_t released = 0;
  for (size_t i = 0; i < kChannels / 2; ++i) {
    released += before[i] - limits.start;
    sim.close(i);
    EXPECT_EQ(sim.chans[i]->tuner.max(), limits.start);
  }
  ASSERT_GT(released, 0u);
  EXPECT_EQ(sim.path.grown, limits.budget - released);

  sim.run(2s, withinBudget);
  bool grew = false;
  for (size_t i = kChannels / 2; i < kChannels; ++i) grew = grew || sim.chans[i]->max > before[i];
  EXPECT_TRUE(grew) << "the growth given back went to no other channel";
  EXPECT_EQ(sim.path.grown, limits.budget);
}

// The round trip of a link can grow while a connection lasts (a route changes). The smallest
// round trip measured before is no longer the link's: the window must not be taken back for a
// queue that is not there, and ends where it would on a fresh connection over the new link.
struct RouteCase {
  const char* name;
  Duration before, after;
  double bottleneck;
};

class RouteChange : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteChange, WindowFollowsTheNewRoundTrip) {
  const auto& p = GetParam();
  const WindowLimits limits;
  Sim sim({.rtt = p.before, .bottleneck = p.bottleneck}, limits);
  sim.run(3s);
  sim.link.rtt = p.after;
  sim.run(5s);
  const double rate = sim.rateOver(2s);
  const double best = p.bottleneck > 0 ? p.bottleneck : limits.ceiling / seconds(p.after);
  EXPECT_GE(rate, 0.9 * best) << rate / kMB << " MB/s, window " << sim.chans[0]->max
                              << ", smallest round trip measured " << sim.path.minRtt / 1us
                              << " us";
  if (p.bottleneck > 0) {
    EXPECT_LE(sim.worstQueueDelayOver(2s), p.after / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(WindowTuner, RouteChange,
                         ::testing::Values(RouteCase{"TwentyToHundredMs", 20ms, 100ms, 0},
                                           RouteCase{"FiftyToHundredFiftyMsAt12MBps", 50ms, 150ms,
                                                     12.5 * kMB}),
                         [](const auto& info) { return std::string(info.param.name); });

// Limits smaller than the defaults hold as they are.
struct LimitsCase {
  const char* name;
  WindowLimits limits;
  size_t channels;
  uint32_t expectedMax;  // each channel's window in the end
};

class SmallLimits : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(SmallLimits, AreRespected) {
  const auto& p = GetParam();
  Sim sim({.rtt = 50ms}, p.limits, p.channels);
  sim.run(3s, [&] {
    ASSERT_LE(sim.path.grown, p.limits.budget);
    for (const auto& c : sim.chans) ASSERT_LE(c->max, std::max(p.limits.ceiling, p.limits.start));
  });
  for (const auto& c : sim.chans) EXPECT_EQ(c->max, p.expectedMax);
}

INSTANTIATE_TEST_SUITE_P(
    WindowTuner, SmallLimits,
    ::testing::Values(LimitsCase{"Ceiling", {.ceiling = 3'000'000}, 1, 3'000'000},
                      LimitsCase{"Budget", {.budget = 1'000'000}, 1, 2'280'000},
                      LimitsCase{"NoBudget", {.budget = 0}, 1, 1'280'000},
                      LimitsCase{"BudgetSharedEvenly",
                                 {.ceiling = 2'280'000, .budget = 3'000'000},
                                 3,
                                 2'280'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavo::ssh::detail
