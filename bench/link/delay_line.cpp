/*
 * Models one direction of the link. push cuts read bytes into pieces no larger than the burst and
 * times each one through a token-bucket bottleneck in depart. Each piece is queued with its
 * release time, which is its departure plus the one-way delay. The writer takes the pieces that
 * are due from released as iovecs, reports what it wrote with consume, and checks endReleased once
 * the bytes are gone. acceptsMore and nextDeparture give the reader backpressure from the bytes
 * that have not yet departed.
 */
#include "bench/link/delay_line.h"

#include <algorithm>

namespace bench::link {
namespace {

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// A token bucket: the piece leaves once the bucket holds its size, after every piece before it.
Time DelayLine::depart(Time arrival, size_t size) {
  // The bottleneck is FIFO: a piece starts through it no earlier than the previous departure. For
  // example, at 1e6 bytes/s with the bucket empty, a 16384-byte piece that arrives 8 ms later
  // gains 8000 tokens and departs 8.384 ms after start, which leaves the bucket empty.
  const Time start = std::max(arrival, lastDeparture_);
  const double refill =
      std::chrono::duration<double>(start - lastDeparture_).count() * shape_.bytesPerSecond;
  tokens_ = std::min(double(shape_.burst), tokens_ + refill);
  lastDeparture_ = start;
  if (tokens_ >= double(size)) {
    tokens_ -= double(size);
    return start;
  }
  lastDeparture_ = start + seconds((double(size) - tokens_) / shape_.bytesPerSecond);
  tokens_ = 0;
  return lastDeparture_;
}

void DelayLine::append(Piece piece) {
  // Releases never overtake each other, whatever the clock's rounding.
  if (!pieces_.empty()) piece.release = std::max(piece.release, pieces_.back().release);
  held_ += piece.bytes.size;
  pieces_.push_back(std::move(piece));
}

void DelayLine::push(Time now, Bytes bytes) {
  if (bytes.size == 0) return;
  if (shape_.bytesPerSecond <= 0) {
    // Without a cap there is no waiting entry, and the piece is released at its arrival plus the
    // delay.
    append(Piece{std::move(bytes), 0, now + shape_.oneWay, 0});
    return;
  }
  // Pieces no larger than the bucket, so the first bytes of a long read need not wait for its
  // last ones.
  for (size_t at = 0; at < bytes.size; at += shape_.burst) {
    const size_t n = std::min(shape_.burst, bytes.size - at);
    const Time departs = depart(now, n);
    waiting_.push_back(Waiting{departs, n});
    waitingBytes_ += n;
    append(Piece{Bytes::copy(bytes.data.get() + at, n), 0, departs + shape_.oneWay, 0});
  }
}

void DelayLine::pushEnd(Time now, bool reset) {
  // Under a cap, the end waits behind the last departure so it cannot overtake bytes still in the
  // bottleneck.
  const Time from = shape_.bytesPerSecond > 0 ? std::max(now, lastDeparture_) : now;
  append(Piece{{}, 0, from + shape_.oneWay, reset ? 2 : 1});
}

bool DelayLine::acceptsMore(Time now) {
  while (!waiting_.empty() && waiting_.front().departs <= now) {
    waitingBytes_ -= waiting_.front().size;
    waiting_.pop_front();
  }
  if (shape_.queueLimit == 0) return true;
  // Under a cap only the bytes not yet departed count against the limit; without one, every byte
  // held counts.
  return (shape_.bytesPerSecond > 0 ? waitingBytes_ : held_) < shape_.queueLimit;
}

std::optional<Time> DelayLine::nextDeparture() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().departs;
}

std::optional<Time> DelayLine::nextRelease() const {
  if (pieces_.empty()) return std::nullopt;
  return pieces_.front().release;
}

size_t DelayLine::released(Time now, iovec* out, size_t max) const {
  size_t n = 0;
  for (const Piece& p : pieces_) {
    // Stops at the end marker or at a piece not yet due. A piece that was partly written resumes
    // at its offset.
    if (n == max || p.end != 0 || p.release > now) break;
    out[n].iov_base = const_cast<unsigned char*>(p.bytes.data.get() + p.off);
    out[n].iov_len = p.bytes.size - p.off;
    ++n;
  }
  return n;
}

void DelayLine::consume(size_t n) {
  held_ -= n;
  while (n > 0) {
    Piece& p = pieces_.front();
    const size_t take = std::min(n, p.bytes.size - p.off);
    p.off += take;
    n -= take;
    if (p.off == p.bytes.size) pieces_.pop_front();
  }
}

int DelayLine::endReleased(Time now) const {
  // The end can only be reported once it is the first piece, that is, once every byte before it
  // has been consumed.
  if (pieces_.empty() || pieces_.front().release > now) return 0;
  return pieces_.front().end;
}

void DelayLine::discard() {
  pieces_.clear();
  waiting_.clear();
  held_ = waitingBytes_ = 0;
}

}  // namespace bench::link
