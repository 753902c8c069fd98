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
  auto remote = f.remote();
  ASSERT_TRUE(remote);
  auto stream = f.accept();
  ASSERT_TRUE(stream);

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

}  // namespace
}  // namespace tessavo::testing
