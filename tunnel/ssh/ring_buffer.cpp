/*
 * A fixed-capacity byte ring: push appends after the stored bytes, wrapping past the end of the
 * array, while pop, front and consume take from the oldest end.
 */
#include "tunnel/ssh/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace tessavo::ssh::detail {

void RingBuffer::push(const std::byte* data, size_t n) {
  // Left uninitialised: only the pages that bytes reach become resident.
  if (!buf_ && n > 0) buf_.reset(new std::byte[capacity_]);
  // Example: capacity 8, head 6, size 1 gives tail 7; pushing 3 bytes writes 1 at index 7, then 2
  // at index 0.
  size_t tail = (head_ + size_) % capacity_;
  while (n > 0) {
    const size_t part = std::min(n, capacity_ - tail);
    std::memcpy(buf_.get() + tail, data, part);
    data += part;
    n -= part;
    size_ += part;
    tail = (tail + part) % capacity_;
  }
}

size_t RingBuffer::pop(std::span<std::byte> out) {
  size_t n = std::min(out.size(), size_);
  size_t copied = 0;
  while (copied < n) {
    const std::span<const std::byte> part = front();
    const size_t k = std::min(n - copied, part.size());
    std::memcpy(out.data() + copied, part.data(), k);
    copied += k;
    consume(k);
  }
  return n;
}

std::span<const std::byte> RingBuffer::front() const {
  if (size_ == 0) return {};
  return {buf_.get() + head_, std::min(size_, capacity_ - head_)};
}

void RingBuffer::consume(size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  // Restarting at 0 when empty keeps the next pushed bytes in one piece for front().
  if (size_ == 0) head_ = 0;
}

void RingBuffer::releaseIfEmpty() {
  if (size_ == 0) buf_.reset();
}

}  // namespace tessavo::ssh::detail
