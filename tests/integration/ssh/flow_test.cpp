// Flow control end to end: a forwarded connection whose reader is slow holds the remote sender
// back instead of letting buffers grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

// The relay's record of the last time it had to stop sending: the event named `name` (a pause
// while the client's window was shut) after which a round trip (`roundTrip`, which waits for the
// relay's answer) brought no newer event of `moves`. Empty when the relay never got there.
std::optional<RelayEvent> lastPause(TestRelay& relay, const std::string& name,
                                    const std::vector<std::string>& moves,
                                    const std::function<void(const RelayEvent&)>& roundTrip) {
  for (int k = 1; k < 10000; ++k) {
    const auto pauses = TestRelay::only(relay.waitFor(name, k, 30000), name);
    if (pauses.size() < static_cast<size_t>(k)) return std::nullopt;
    const RelayEvent pause = pauses[k - 1];
    if (pause.num("window") != 0) continue;
    roundTrip(pause);
    bool moved = false;
    for (const auto& e : relay.events()) {
      if (e.seq > pause.seq && std::find(moves.begin(), moves.end(), e.name) != moves.end()) {
        moved = true;
      }
    }
    if (!moved) return pause;
  }
  return std::nullopt;
}

TEST(FlowControl, SlowReaderHoldsTheSenderBack) {
  constexpr size_t kTotal = 32u * 1024 * 1024;
  constexpr size_t kChunk = 256 * 1024;
  // What may be on the way at most: the TCP buffers between the remote client and the relay,
  // the relay's own, one SSH window, and what libssh and this layer hold for the stream.
  constexpr size_t kBound = 16u * 1024 * 1024;
  // What the program may hold for the channel: one window and the stream's buffer.
  constexpr long long kHeld = 1280000 + 256 * 1024;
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

  // Held back for good: the relay stopped with the program's window shut, and a round trip later
  // nothing more had reached the program.
  const auto pause = lastPause(
      *f.relay, "forwarded-paused", {"forwarded-paused", "forwarded-resumed"},
      [&](const RelayEvent&) { ASSERT_TRUE(f.client->newSession(withTimeout(10s)).ok()); });
  ASSERT_TRUE(pause) << "the relay was never held back";
  EXPECT_EQ(f.relay->forwardedSent().at(0), pause->num("sent"));
  const size_t held = sent.load();
  std::printf("sender held back after %.1f MiB while nobody read, %.1f MiB reached the program\n",
              held / 1048576.0, pause->num("sent") / 1048576.0);
  EXPECT_LT(held, kBound);
  EXPECT_LE(pause->num("sent"), kHeld);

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

  // Reads standard output as it comes, counting.
  std::string gotOut;
  std::mutex mu;
  std::condition_variable cv;
  std::thread outReader([&] {
    std::vector<std::byte> buf(64 * 1024);
    auto ctx = withTimeout(60s);
    while (gotOut.size() < kEach) {
      auto r = out->read(buf, ctx);
      {
        std::lock_guard lock(mu);
        gotOut.append(reinterpret_cast<const char*>(buf.data()), r.n);
        cv.notify_all();
      }
      if (r.err) break;
    }
  });

  // Held back for good: the relay stopped with the session's window shut after the reader had
  // taken every byte of standard output on the wire, and a round trip later it had not moved.
  const auto pause = lastPause(
      *relay, "flood-paused", {"flood-paused", "flood-resumed", "flood-done"},
      [&](const RelayEvent& p) {
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, 30s,
                      [&] { return static_cast<long long>(gotOut.size()) >= p.num("wireStdout"); });
        }
        ASSERT_TRUE(client.value->newSession(withTimeout(10s)).ok());
      });
  ASSERT_TRUE(pause) << "the relay was never held back";
  auto events = relay->events();
  EXPECT_TRUE(TestRelay::only(events, "flood-done").empty());
  const auto sent = static_cast<size_t>(pause->num("stdout") + pause->num("stderr"));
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
