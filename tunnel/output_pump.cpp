#include "tunnel/output_pump.h"

#include <array>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

namespace tessavo {
namespace {
std::atomic<void (*)(const Chunk&)> pumpObserver{nullptr};
}

void setPumpObserverForTests(void (*observer)(const Chunk&)) {
  pumpObserver.store(observer);
}

std::shared_ptr<OutputChunks> makeOutputChunks() {
  return std::make_shared<OutputChunks>(kOutputChunksRoom);
}

void pump(const ContextPtr& ctx, Stream& stream, OutputChunks& outputChunks, OutputStream from) {
  std::array<std::byte, kPumpBufferSize> buf;
  for (;;) {
    // No context for the read itself: a stream may shut itself down when its read's context
    // ends, and the pump must leave the stream to its owner.
    const ReadResult r = stream.read(buf, nullptr);
    if (r.n > 0) {
      Chunk chunk{std::string(reinterpret_cast<const char*>(buf.data()), r.n), from};
      const auto observe = pumpObserver.load();
      std::optional<Chunk> seen;
      if (observe) seen = chunk;
      if (outputChunks.push(std::move(chunk), ctx)) return;
      if (observe) observe(*seen);
    }
    if (r.err) return;
  }
}

Error startPump(ContextPtr ctx, std::shared_ptr<Stream> stream,
                std::shared_ptr<OutputChunks> outputChunks, OutputStream from) {
  try {
    std::thread([ctx = std::move(ctx), stream = std::move(stream), chunks = std::move(outputChunks),
                 from] {
      pump(ctx, *stream, *chunks, from);
    }).detach();
  } catch (const std::system_error& e) {
    return Error::make(std::string("output pump: ") + e.what());
  }
  return {};
}

}  // namespace tessavo
