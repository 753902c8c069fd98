// Two-way byte streams and acceptors of them: what the forwarding code moves bytes between.
// TCP connections and SSH channels both implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"

namespace tessavo {

struct ReadResult {
  size_t n = 0;  // bytes delivered; they count even when err is set
  Error err;     // errEndOfStream() at the end, another error on failure
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits until some bytes are there (or the end, or an error, or ctx ends) and returns what is
  // there, up to buf.size(). ctx may be null.
  virtual ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) = 0;
  // Writes all of data, waiting for room as needed; ctx may be null.
  virtual Error write(std::span<const std::byte> data, const ContextPtr& ctx) = 0;
  // Closes both directions; blocked reads and writes return. Safe to call more than once.
  virtual void close() = 0;
  // Ends the sending direction only (a half-close): the peer reads the end of the stream after
  // every byte written before; reading goes on. An error when the stream has no half-close.
  virtual Error closeWrite() { return Error::make("this stream cannot end one direction"); }

  // The socket under a TCP stream (a POSIX descriptor or a Windows SOCKET), still owned by the
  // stream; -1 for other streams.
  virtual std::intptr_t nativeSocket() const { return -1; }

  // Streams that can move bytes to and from a TCP socket themselves, without a thread per
  // direction, take over the copying of a joined pair here: both directions at once, each until
  // its source ends, passing that end on as a half-close once the bytes before it are out; both
  // end at once when either side breaks (a reset, a failed write, a closed channel). When both
  // have ended, calls done (once, from another thread) and touches sock no more; the caller then
  // closes both. sock stays the caller's and must not be used until done; it may be made
  // non-blocking and half-closed. False when this stream cannot (nothing was done, done is never
  // called).
  virtual bool joinSocket(std::intptr_t /*sock*/, std::function<void()> /*done*/) { return false; }
};

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // Waits for the next incoming connection; fails once the acceptor is closed or broken.
  virtual Result<std::unique_ptr<Stream>> accept(const ContextPtr& ctx) = 0;
  virtual void close() = 0;
};

}  // namespace tessavo
