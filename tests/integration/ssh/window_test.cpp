// Forwarded channels' receive windows over a link with a round trip: the program dials the test
// relay through a delaying proxy, remote clients upload through the relay, and the relay records
// the windows the program gave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ssh/join_fixture.h"
#include "tests/support/delay_link.h"

namespace tessavo::testing {
namespace {

constexpr auto kRoundTrip = 50ms;
constexpr long long kStart = ssh::WindowLimits{}.start;

// Writes the same piece again and again, on a thread of its own, until the stream fails. A write
// held back by the far end does not return when the socket is shut down under Wine: `unblock`
// makes the far end drop the connection, when nothing reads it any more.
class Upload {
 public:
  explicit Upload(std::unique_ptr<Stream> s, std::function<void()> unblock = nullptr)
      : s_(std::move(s)), unblock_(std::move(unblock)) {
    thread_ = std::thread([this] {
      const std::string piece(64 * 1024, 'u');
      while (!s_->write(bytes(piece), nullptr)) {
      }
    });
  }
  ~Upload() {
    s_->close();
    if (unblock_) unblock_();
    thread_.join();
  }

 private:
  std::unique_ptr<Stream> s_;
  std::function<void()> unblock_;
  std::thread thread_;
};

// Reads a stream on a thread of its own until stopped or the stream ends, counting the bytes.
class Reader {
 public:
  Reader(Stream& s, const ContextPtr& bound) : s_(s) {
    std::tie(ctx_, cancel_) = Context::withCancel(bound);
    thread_ = std::thread([this] {
      std::vector<std::byte> buf(64 * 1024);
      for (;;) {
        const ReadResult r = s_.read(buf, ctx_);
        read_ += r.n;
        if (r.err) return;
      }
    });
  }
  ~Reader() { stop(); }
  // Reads no more; what was read.
  size_t stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return read_;
  }
  // Waits until the stream ended; what was read.
  size_t finish() {
    if (thread_.joinable()) thread_.join();
    return read_;
  }
  size_t read() const { return read_; }

 private:
  Stream& s_;
  ContextPtr ctx_;
  CancelFn cancel_;
  std::atomic<size_t> read_{0};
  std::thread thread_;
};

// A relay with a granted forward, dialled through a link with a round trip of kRoundTrip.
class OverLink : public ::testing::Test {
 protected:
  void open(const std::string& options, const ssh::WindowLimits& limits = {}) {
    f.relay = TestRelay::start(options);
    ASSERT_TRUE(f.relay);
    link = std::make_unique<DelayLink>(f.relay->port(), kRoundTrip);
    auto config = relayConfig();
    config.window = limits;
    auto client = ssh::dial(link->addr(), config, withTimeout(10s));
    ASSERT_TRUE(client.ok()) << client.err.text();
    f.client = std::move(client.value);
    auto listener = f.client->listen("0.0.0.0", 0, withTimeout(10s));
    ASSERT_TRUE(listener.ok()) << listener.err.text();
    f.listener = std::move(listener.value);
  }

  // A round trip through the link and the I/O thread: a session opened and closed.
  void roundTrip() {
    auto session = f.client->newSession(withTimeout(10s));
    ASSERT_TRUE(session.ok()) << session.err.text();
    session.value->close();
  }

  // Waits until the relay puts nothing more into forwarded channel `index` while a round trip
  // goes by, having put at least `atLeast` in. What it had put in then; -1 when that never
  // happened (reported).
  long long heldBack(size_t index, long long atLeast) {
    long long last = -1;
    while (Clock::now() < bound.deadline()) {
      const auto sent = f.relay->forwardedSent();
      const long long now = sent.size() > index ? sent[index] : 0;
      if (now == last && now >= atLeast) return now;
      last = now;
      roundTrip();
    }
    ADD_FAILURE() << "the relay never stopped sending: " << last << " bytes";
    return -1;
  }

  const TestBound bound;
  std::unique_ptr<DelayLink> link;  // outlives the client
  Forward f;
};

// The pinned host key is checked, and everything works, through a port that is not the
// relay's; and the link really puts its round trip between them.
TEST_F(OverLink, DialsThroughAnotherPort) {
  open("{}");
  ASSERT_NE(link->port(), f.relay->port());
  const auto began = Clock::now();
  roundTrip();
  EXPECT_GE(Clock::now() - began, kRoundTrip);
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  ASSERT_FALSE(remote->write(bytes("across"), nullptr));
  EXPECT_EQ(readExactly(*stream, 6, withTimeout(10s)), "across");
}

// A channel that is read as fast as the relay fills it gets a window beyond the one it started
// with, which carried at most 1.28 MB per round trip.
TEST_F(OverLink, WindowGrowsWhileTheLocalSideKeepsUp) {
  open(R"({"windowAbove": )" + std::to_string(kStart) + "}");
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  Reader reader(*stream, bound.ctx());
  Upload upload(std::move(remote));
  const auto above = TestRelay::only(f.relay->waitFor("forwarded-window-above", 1, 20000),
                                     "forwarded-window-above");
  ASSERT_EQ(above.size(), 1u) << "the window never grew; " << reader.read() << " bytes read";
  EXPECT_GT(above[0].num("window"), kStart);
  EXPECT_LE(above[0].num("window"), ssh::WindowLimits{}.ceiling);
}

// A channel whose local side reads nothing keeps the window it started with: the relay is held
// back with no more on the way than that window and the channel's buffer.
TEST_F(OverLink, UnreadChannelNeverGetsMoreThanTheStartingWindow) {
  open("{}");
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  Upload upload(std::move(remote), [&] { stream->close(); });
  const long long sent = heldBack(0, kStart);
  EXPECT_LE(sent, kStart + static_cast<long long>(kChannelBuffer));
  EXPECT_LE(f.relay->forwardedWindows().at(0), kStart);
  // A round trip later the window has still not grown.
  roundTrip();
  EXPECT_EQ(f.relay->forwardedSent().at(0), sent);
  EXPECT_LE(f.relay->forwardedWindows().at(0), kStart);
}

// Many channels uploading at once share the budget. The floor at the ceiling keeps a window at
// its largest once it has grown, so the largest windows the relay saw were all there at once:
// they never add up to more than the starting windows and the budget.
TEST_F(OverLink, ManyChannelsShareTheBudget) {
#ifdef _WIN32
  constexpr size_t kChannels = 128;
#else
  constexpr size_t kChannels = 64;
#endif
  ssh::WindowLimits limits;
  limits.start = 128 * 1024;
  limits.floor = limits.ceiling = 4 * limits.start;
  limits.budget = 8 * (limits.ceiling - limits.start);  // room for eight channels to grow
  constexpr size_t kEach = 1024 * 1024;                 // two of the largest windows
  open("{}", limits);

  std::vector<std::unique_ptr<Stream>> remotes;
  for (size_t i = 0; i < kChannels; ++i) {
    remotes.push_back(f.remote());
    ASSERT_TRUE(remotes.back());
  }
  std::vector<std::unique_ptr<ssh::ForwardedStream>> streams;
  for (size_t i = 0; i < kChannels; ++i) {
    streams.push_back(f.accept());
    ASSERT_TRUE(streams.back());
  }
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& s : streams) readers.push_back(std::make_unique<Reader>(*s, bound.ctx()));
  const std::string data(kEach, 'm');
  std::vector<std::unique_ptr<BackgroundWriter>> writers;
  for (auto& r : remotes) {
    writers.push_back(std::make_unique<BackgroundWriter>(*r, bytes(data), bound.ctx()));
  }
  for (auto& w : writers) ASSERT_FALSE(w->join());
  for (auto& r : remotes) ASSERT_FALSE(r->closeWrite());
  for (auto& r : readers) EXPECT_EQ(r->finish(), kEach);

  const auto windows = f.relay->forwardedWindows();
  ASSERT_EQ(windows.size(), kChannels);
  const long long sum = std::accumulate(windows.begin(), windows.end(), 0LL);
  const long long grown =
      std::count_if(windows.begin(), windows.end(), [&](long long w) { return w > limits.start; });
  std::printf("%zu channels: %lld grew, windows summing to %lld\n", kChannels, grown, sum);
  EXPECT_LE(sum, static_cast<long long>(kChannels * limits.start + limits.budget));
  EXPECT_LE(grown, 8);
  EXPECT_GE(grown, 1) << "no channel grew: the budget was never contended";
}

// A relay that sends beyond a window that has grown has the channel closed: nothing beyond the
// window is kept, and the connection carries on.
TEST_F(OverLink, DataBeyondAGrownWindowClosesTheChannel) {
  ssh::WindowLimits limits;
  limits.ceiling = 4 * limits.start;
  constexpr long long kOverrun = 16 * 1024 * 1024;  // more than any window and buffer
  open(R"({"windowAbove": )" + std::to_string(kStart) + R"(, "forwardOverrun": )" +
           std::to_string(kOverrun) + R"(, "overrunGated": true})",
       limits);
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);
  Reader reader(*stream, bound.ctx());
  Upload upload(std::move(remote), [&] { stream->close(); });
  ASSERT_EQ(TestRelay::only(f.relay->waitFor("forwarded-window-above", 1, 20000),
                            "forwarded-window-above")
                .size(),
            1u);
  reader.stop();

  // The overrun arrives while nothing is read; a round trip after the relay sent it, the program
  // has dealt with all of it.
  f.relay->release();
  const auto sent =
      TestRelay::only(f.relay->waitFor("forwarded-overrun-sent"), "forwarded-overrun-sent");
  ASSERT_EQ(sent.size(), 1u);
  roundTrip();
  const std::string rest = readAll(*stream, bound.ctx(), kOverrun);
  EXPECT_LE(rest.size(), limits.ceiling + kChannelBuffer);
  f.relay->waitFor("forwarded-close-received");
  stream->close();
  roundTrip();  // the connection carries on
}

}  // namespace
}  // namespace tessavo::testing
