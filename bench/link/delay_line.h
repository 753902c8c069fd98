// One direction of the delaying link: the bytes read from one side, each with the time it may be
// written to the other. With a rate cap the bytes first queue in front of a bottleneck (a token
// bucket, FIFO), then travel the delay; without one they travel the delay from their arrival.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

namespace bench::link {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

struct Shape {
  Clock::duration oneWay{};   // half the round trip
  double bytesPerSecond = 0;  // 0: no cap
  size_t burst = 16 * 1024;   // what the bucket holds after a pause
  size_t queueLimit = 0;      // 0: the queue is unbounded
};

// Bytes read from a socket: left uninitialised for the read to fill.
struct Bytes {
  static Bytes of(size_t n) { return Bytes{std::make_unique_for_overwrite<unsigned char[]>(n), n}; }
  static Bytes copy(const unsigned char* from, size_t n) {
    Bytes b = of(n);
    std::memcpy(b.data.get(), from, n);
    return b;
  }
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};

class DelayLine {
 public:
  explicit DelayLine(const Shape& shape) : shape_(shape), tokens_(double(shape.burst)) {}

  // Bytes read at `now`.
  void push(Time now, Bytes bytes);
  // The end of the stream, read at `now` (`reset`: the source failed rather than closed): it
  // reaches the other side after every byte before it.
  void pushEnd(Time now, bool reset);

  // Whether the source may be read: not while the queue holds the limit. With a cap the queue
  // is what waits in front of the bottleneck; without one, everything held.
  bool acceptsMore(Time now);
  // When a full queue next shrinks by the clock alone (a departure through the bottleneck).
  std::optional<Time> nextDeparture() const;

  // When the first byte or end still held may go out; none when nothing is held.
  std::optional<Time> nextRelease() const;
  // The bytes that may go out at `now`, in order, as at most `max` pieces; their count.
  size_t released(Time now, iovec* out, size_t max) const;
  // `n` of those bytes were written.
  void consume(size_t n);
  // The end, when nothing is left before it and its time has come: 1 closed, 2 reset, else 0.
  int endReleased(Time now) const;
  // The other side is gone: nothing held goes anywhere any more.
  void discard();

  size_t held() const { return held_; }

 private:
  struct Piece {
    Bytes bytes;
    size_t off = 0;
    Time release;
    int end = 0;  // 1: end of stream, 2: reset, 0: bytes
  };
  struct Waiting {
    Time departs;
    size_t size;
  };

  Time depart(Time arrival, size_t size);
  void append(Piece piece);

  Shape shape_;
  std::deque<Piece> pieces_;
  size_t held_ = 0;
  // The bottleneck: the bucket's tokens at the last departure, and what has not left yet.
  double tokens_;
  Time lastDeparture_{};
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
};

}  // namespace bench::link
