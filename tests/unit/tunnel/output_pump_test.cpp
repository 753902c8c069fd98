#include "tunnel/output_pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace tessavo {
namespace {

// A stream that delivers scripted reads. A step's data larger than the caller's buffer is
// delivered over several reads, its error only with the last of them. Reading past the script
// fails the test, so a pump that should have ended is caught.
class ScriptedStream final : public Stream {
 public:
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptedStream(std::deque<Step> steps, ContextPtr gate = nullptr)
      : steps_(std::move(steps)), gate_(std::move(gate)) {}
  ~ScriptedStream() override {
    if (onDestroy_) onDestroy_();
  }

  ReadResult read(std::span<std::byte> buf, const ContextPtr&) override {
    if (gate_) gate_->waitUntil();  // holds every read until the test opens the gate
    std::lock_guard lock(mu_);
    bufSizes.push_back(buf.size());
    cv_.notify_all();
    if (steps_.empty()) {
      ADD_FAILURE() << "read after the end of the script";
      return {0, errEndOfStream()};
    }
    Step& s = steps_.front();
    const size_t n = std::min(s.data.size(), buf.size());
    std::memcpy(buf.data(), s.data.data(), n);
    s.data.erase(0, n);
    if (!s.data.empty()) return {n, {}};
    ReadResult r{n, s.err};
    steps_.pop_front();
    return r;
  }
  Error write(std::span<const std::byte>, const ContextPtr&) override { return errClosed(); }
  void close() override { ADD_FAILURE() << "the pump closed its stream"; }

  void awaitReads(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return bufSizes.size() >= n; });
  }
  void onDestroy(CancelFn fn) { onDestroy_ = std::move(fn); }

  std::vector<size_t> bufSizes;  // the buffer size of every read

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  ContextPtr gate_;
  CancelFn onDestroy_;
};

using Script = std::deque<ScriptedStream::Step>;

std::vector<std::string> drain(OutputChunks& q) {
  std::vector<std::string> out;
  while (q.size() > 0) out.push_back(q.pop().value.bytes);
  return out;
}

TEST(Pump, HandsOverEveryReadAsAChunkOfAtMost2048BytesInOrder) {
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ScriptedStream stream(Script{{big, {}}, {"", errEndOfStream()}});
  auto chunks = makeOutputChunks();
  pump(Context::background(), stream, *chunks);

  const auto got = drain(*chunks);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 2048u);
  EXPECT_EQ(got[1].size(), 2048u);
  EXPECT_EQ(got[2].size(), 904u);
  EXPECT_EQ(got[0] + got[1] + got[2], big);
  for (size_t s : stream.bufSizes) EXPECT_EQ(s, kPumpBufferSize);
}

TEST(Pump, BytesThatComeWithTheEndOrAnErrorAreHandedOverThenThePumpEnds) {
  const Error failure = Error::make("read: connection reset");
  for (const Error& end : {errEndOfStream(), failure}) {
    SCOPED_TRACE(end.text());
    // An empty read that reports nothing is no end: the pump reads again.
    ScriptedStream stream(Script{{"", {}}, {"first", {}}, {"last words", end}});
    auto chunks = makeOutputChunks();
    pump(Context::background(), stream, *chunks);
    EXPECT_EQ(drain(*chunks), (std::vector<std::string>{"first", "last words"}));
    EXPECT_EQ(stream.bufSizes.size(), 3u);  // no read after the end
  }
}

TEST(Pump, AFullQueueAndADoneContextEndThePumpInsteadOfWaiting) {
  ScriptedStream stream(Script{{"one more", {}}});  // a further read would fail the test
  OutputChunks chunks(1);
  ASSERT_FALSE(chunks.push(Chunk{"queued"}));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  pump(ctx, stream, chunks);
  EXPECT_EQ(drain(chunks), (std::vector<std::string>{"queued"}));
}

TEST(Pump, APumpWaitingForRoomEndsWhenItsContextEnds) {
  ScriptedStream stream(Script{{"waits for room", {}}});
  OutputChunks chunks(1);
  ASSERT_FALSE(chunks.push(Chunk{"queued"}));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([&, ctx = ctx] { pump(ctx, stream, chunks); });
  stream.awaitReads(1);
  cancel();
  t.join();
  EXPECT_EQ(drain(chunks), (std::vector<std::string>{"queued"}));
}

// The attempt drops its stream while the pump still reads from it: the pump's task keeps the
// stream alive, finishes, and releases it.
TEST(Pump, StartedPumpOwnsItsStreamAfterTheStarterDropsIt) {
  auto [gate, openGate] = Context::withCancel(Context::background());
  auto [released, signalReleased] = Context::withCancel(Context::background());
  auto stream = std::make_shared<ScriptedStream>(Script{{"late output", errEndOfStream()}}, gate);
  stream->onDestroy(signalReleased);
  auto chunks = makeOutputChunks();
  ASSERT_FALSE(
      startPump(Context::background(), std::move(stream), chunks, OutputStream::standardError));
  openGate();
  auto chunk = chunks->pop(nullptr, Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk.value.bytes, "late output");
  EXPECT_EQ(chunk.value.from, OutputStream::standardError);
  EXPECT_EQ(released->waitUntil(Clock::now() + std::chrono::seconds(30)), errCanceled());
}

}  // namespace
}  // namespace tessavo
