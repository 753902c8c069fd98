// Bytes received on one stream of a channel and not yet read.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace tessavo::ssh::detail {

// Fixed capacity; the memory is taken at the first push (most forwarded connections are idle
// most of the time) and can be given back while empty. Not thread-safe: its owner locks.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : capacity_(capacity) {}
  size_t size() const { return size_; }
  size_t room() const { return capacity_ - size_; }
  void push(const std::byte* data, size_t n);
  size_t pop(std::span<std::byte> out);
  // The oldest bytes that lie in one piece, and dropping them once they are used.
  std::span<const std::byte> front() const;
  void consume(size_t n);
  void clear() { head_ = size_ = 0; }
  void releaseIfEmpty();

 private:
  std::unique_ptr<std::byte[]> buf_;
  size_t capacity_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tessavo::ssh::detail
