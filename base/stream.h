// Two-way byte streams: TCP connections and SSH channels both implement them.
#pragma once

#include <cstddef>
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
};

}  // namespace tessavo
