// Two-way byte streams and acceptors of them: what the forwarding code moves bytes between.
// TCP connections and SSH channels both implement these.
#pragma once

#include <cstddef>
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
};

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // Waits for the next incoming connection; fails once the acceptor is closed or broken.
  virtual Result<std::unique_ptr<Stream>> accept(const ContextPtr& ctx) = 0;
  virtual void close() = 0;
};

}  // namespace tessavo
