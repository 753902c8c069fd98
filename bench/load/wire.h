// What the load tool's client and server say to each other, and the data they move.
//
// Every connection starts with a request: one command byte and an 8-byte little-endian count.
//   'E' n  echo: the server copies everything back; after n bytes it closes (n = 0: it echoes
//          until the client ends its stream)
//   'D' n  download: the server sends n bytes (a repeated block of bulkBlock()) and closes; the
//          client reads until that end of stream
//   'd' n  the same, but the server then waits for the client to close (a server that relies on
//          the client's end of stream)
//   'U' n  upload: the client sends n bytes and ends its stream (a half-close); the server reads
//          until that end, answers with the one byte 'K' and closes
// Transfers end as applications end them, with an end of stream that the tunnel passes on.
// Bulk bytes are not checked (the checks would cost the CPU the tunnels need); the concurrent
// test checks every byte it echoes, with the ByteStream below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

inline constexpr size_t kRequestSize = 9;

struct Request {
  char command = 'E';
  uint64_t count = 0;
};

inline void encodeRequest(const Request& r, unsigned char out[kRequestSize]) {
  out[0] = static_cast<unsigned char>(r.command);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(r.count >> (8 * i));
}

inline Request decodeRequest(const unsigned char in[kRequestSize]) {
  Request r;
  r.command = static_cast<char>(in[0]);
  for (int i = 0; i < 8; ++i) r.count |= static_cast<uint64_t>(in[1 + i]) << (8 * i);
  return r;
}

// A reproducible byte stream: byte i of the stream with seed s. Cheap enough to generate and
// check at several GB/s, and different for every seed and position, so a lost, repeated or
// misplaced byte shows.
class ByteStream {
 public:
  explicit ByteStream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        // xorshift64*
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        word_ = state_ * 0x2545F4914F6CDD1Dull;
        left_ = 8;
      }
      out[i] = static_cast<unsigned char>(word_);
      word_ >>= 8;
      --left_;
    }
  }
  // True when data is the next n bytes of the stream.
  bool check(const unsigned char* data, size_t n) {
    unsigned char expected[4096];
    while (n > 0) {
      const size_t part = n < sizeof expected ? n : sizeof expected;
      fill(expected, part);
      if (std::memcmp(expected, data, part) != 0) return false;
      data += part;
      n -= part;
    }
    return true;
  }

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// The block that bulk transfers repeat: incompressible, so compression on any hop gains nothing.
inline constexpr size_t kBulkBlock = 1 << 20;
const unsigned char* bulkBlock();

}  // namespace bench
