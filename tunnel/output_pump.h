// Moving the shell session's output from its streams to the attempt's discovery loop, chunk by
// chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/stream.h"

namespace tessavo {

// Which output stream of the session a chunk came from.
enum class OutputStream { standardOutput, standardError };

// 1 to kPumpBufferSize bytes, exactly as one read delivered them, and the stream they came from.
// A fresh copy per read: the receiver owns it.
struct Chunk {
  std::string bytes;
  OutputStream from = OutputStream::standardOutput;
};
using OutputChunks = BoundedQueue<Chunk>;

inline constexpr size_t kPumpBufferSize = 2048;
// How far the pumps of one attempt may run ahead of its discovery loop.
inline constexpr size_t kOutputChunksRoom = 32;

std::shared_ptr<OutputChunks> makeOutputChunks();

// Called by every pump with each chunk it read, once the chunk is handed over, so a test knows
// where the reads of the output ended and in which order the chunks were queued. None by default.
void setPumpObserverForTests(void (*observer)(const Chunk&));

// Reads stream until it ends or fails and hands every read's bytes to outputChunks as one chunk,
// waiting for room. Ends early when ctx is done while a chunk waits to be handed over; a done ctx
// is noticed only then, never during a read. Never closes the stream or the queue.
void pump(const ContextPtr& ctx, Stream& stream, OutputChunks& outputChunks,
          OutputStream from = OutputStream::standardOutput);

// Runs pump on a background task of its own that shares ownership of the stream and the queue,
// so the attempt may return, and drop both, while the task still reads or waits for room. Fails
// only when no task could be started.
Error startPump(ContextPtr ctx, std::shared_ptr<Stream> stream,
                std::shared_ptr<OutputChunks> outputChunks,
                OutputStream from = OutputStream::standardOutput);

}  // namespace tessavo
