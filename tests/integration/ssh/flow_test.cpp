// Flow control end to end: a forwarded connection whose reader is slow holds the remote sender
// back instead of letting buffers grow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

// Waits until `counter` stops moving. This observes that progress has stopped, which no event
// announces, so it looks twice, some time apart.
size_t settledValue(const std::atomic<size_t>& counter, size_t end) {
  size_t last = counter.load();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const size_t now = counter.load();
    if (now == last || now == end) return now;
    last = now;
  }
  return counter.load();
}

TEST(FlowControl, SlowReaderHoldsTheSenderBack) {
  constexpr size_t kTotal = 32u * 1024 * 1024;
  constexpr size_t kChunk = 256 * 1024;
  // What may be on the way at most: the TCP buffers between the remote client and the relay,
  // the relay's own, one SSH window, and what libssh and this layer hold for the stream.
  constexpr size_t kBound = 16u * 1024 * 1024;
  auto f = Forward::open();
  ASSERT_TRUE(f.ready());
  auto [remote, stream] = f.connect();
  ASSERT_TRUE(remote && stream);

  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((i * 7919) >> 5);
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    while (sent < kTotal) {
      if (remote->write(bytes(chunk), nullptr)) return;
      sent += kChunk;
    }
  });

  const size_t held = settledValue(sent, kTotal);
  std::printf("sender stopped after %.1f MiB while nobody read\n", held / 1048576.0);
  EXPECT_LT(held, kBound);

  // Reading lets everything through, intact and in order.
  std::vector<std::byte> buf(kChunk);
  size_t received = 0;
  bool intact = true;
  while (received < kTotal) {
    auto r = stream->read(buf, withTimeout(30s));
    for (size_t i = 0; i < r.n;) {
      const size_t at = (received + i) % kChunk;
      const size_t n = std::min(r.n - i, kChunk - at);
      intact = intact && std::memcmp(buf.data() + i, chunk.data() + at, n) == 0;
      i += n;
    }
    received += r.n;
    if (r.err) break;
  }
  sender.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
}

// The two output streams of a session share one window. A reader that keeps up with standard
// output while nobody reads standard error must not let standard error pile up in the program:
// the whole session waits once standard error is far enough behind.
TEST(FlowControl, UnreadStandardErrorHoldsTheSessionBack) {
  constexpr size_t kEach = 16u * 1024 * 1024;
  constexpr size_t kBound = 12u * 1024 * 1024;  // sent on both streams while stderr is unread
  auto relay = TestRelay::start(R"({"flood": {"stdout": 16777216, "stderr": 16777216}})");
  ASSERT_TRUE(relay);
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(10s));
  ASSERT_TRUE(client.ok()) << client.err.text();
  auto session = client.value->newSession(withTimeout(10s));
  ASSERT_TRUE(session.ok()) << session.err.text();
  auto out = session.value->stdoutStream();
  auto err = session.value->stderrStream();
  ASSERT_FALSE(session.value->shell(withTimeout(10s)));
  session.value->closeInput();

  std::string gotOut;
  std::thread outReader([&] { gotOut = readExactly(*out, kEach, withTimeout(60s)); });

  // The relay records each time it has to wait; once that stops changing, it is held back.
  std::atomic<size_t> pauses{0};
  std::atomic<bool> counting{true};
  std::thread counter([&] {
    while (counting) {
      pauses = TestRelay::only(relay->events(), "flood-paused").size();
      std::this_thread::sleep_for(50ms);
    }
  });
  settledValue(pauses, ~size_t{0});
  counting = false;
  counter.join();
  auto events = relay->events();
  EXPECT_TRUE(TestRelay::only(events, "flood-done").empty());
  auto paused = TestRelay::only(events, "flood-paused");
  ASSERT_FALSE(paused.empty());
  const auto sent = static_cast<size_t>(paused.back().num("stdout") + paused.back().num("stderr"));
  std::printf("relay held back after %.1f MiB while standard error was not read\n",
              sent / 1048576.0);
  EXPECT_LT(sent, kBound);

  // Reading standard error lets both streams finish.
  const std::string gotErr = readExactly(*err, kEach, withTimeout(60s));
  outReader.join();
  EXPECT_EQ(gotErr.size(), kEach);
  EXPECT_EQ(gotOut.size(), kEach);
  relay->waitFor("flood-done");
}

}  // namespace
}  // namespace tessavo::testing
