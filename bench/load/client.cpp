// The clients that measure one connection at a time: bulk transfer, ping-pong, set-up rate.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/load/modes.h"
#include "bench/load/net.h"
#include "bench/load/wire.h"

namespace bench {
namespace {

// Encodes the nine-byte request that opens every connection and writes it whole; false when the
// write fails or the peer has gone.
bool sendRequest(int fd, char command, uint64_t count) {
  unsigned char req[kRequestSize];
  encodeRequest(Request{command, count}, req);
  return writeAll(fd, req, sizeof req);
}

// Takes the samples by value, so sorting leaves the caller's vector untouched, and picks the
// nearest rank rounded half up: 100 samples at p = 0.95 give 0.95 * 99 + 0.5 = 94.55, so index 94.
// An empty vector yields 0.
double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int bulk(const std::string& host, uint16_t port, const std::string& direction, uint64_t bytes) {
  const int fd = connectTo(host, port);
  if (fd < 0) return 1;
  // "down-hold" maps to command 'd' and plain "down" to 'D'; any direction other than these and
  // "up" ends the process.
  const bool down = direction == "down" || direction == "down-hold";
  if (!down && direction != "up") die("direction must be down, down-hold or up");
  std::vector<unsigned char> buf(256 * 1024);
  // The clock starts before the request is sent, so the measured time includes it as well as the
  // data.
  const auto start = Clock::now();
  if (!sendRequest(fd, direction == "down" ? 'D' : down ? 'd' : 'U', bytes))
    die("request not sent");
  uint64_t moved = 0;
  if (down) {
    // 'D' ends with the server's end of stream; 'd' waits for ours.
    while (direction == "down" || moved < bytes) {
      const ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      moved += static_cast<uint64_t>(r);
    }
  } else {
    while (moved < bytes) {
      // The upload cycles through the shared bulk block: at is the offset into it, and n stops at
      // the block's end or the remaining count. With a 1 MiB block and 2.5 MiB to send, the writes
      // are 1 MiB, 1 MiB, then 0.5 MiB.
      const size_t at = static_cast<size_t>(moved % kBulkBlock);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - moved, kBulkBlock - at));
      if (!writeAll(fd, bulkBlock() + at, n)) break;
      moved += n;
    }
    shutdown(fd, SHUT_WR);  // the server answers at our end of stream
    char ack = 0;
    // Only a complete upload waits for the acknowledgement; a missing or wrong byte sets moved to
    // 0 so the run reports an error.
    if (moved == bytes && (!readExactly(fd, &ack, 1) || ack != 'K')) moved = 0;
  }
  const double secs = secondsSince(start);
  close(fd);
  if (moved != bytes) {
    std::printf("{\"error\": \"moved %llu of %llu bytes\"}\n",
                static_cast<unsigned long long>(moved), static_cast<unsigned long long>(bytes));
    return 1;
  }
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"MBps\": %.1f}\n",
              static_cast<unsigned long long>(bytes), secs,
              static_cast<double>(bytes) / secs / 1e6);
  return 0;
}

int pingpong(const std::string& host, uint16_t port, int rounds, int warmup, size_t size) {
  const int fd = connectTo(host, port);
  if (fd < 0) return 1;
  // The echo count covers warmup and measured rounds together, so the server closes right after
  // the last echo.
  if (!sendRequest(fd, 'E', static_cast<uint64_t>(warmup + rounds) * size)) {
    die("request not sent");
  }
  std::vector<unsigned char> out(size), in(size);
  // Seed 3 fills one payload reused every round, and comparing the reply with it checks each echo,
  // warmup rounds included.
  ByteStream(3).fill(out.data(), out.size());
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < warmup + rounds; ++i) {
    const auto t = Clock::now();
    if (!writeAll(fd, out.data(), size) || !readExactly(fd, in.data(), size)) {
      std::printf("{\"error\": \"connection ended after %d round trips\"}\n", i);
      return 1;
    }
    // Only rounds after warmup are recorded, in microseconds.
    if (i >= warmup) us.push_back(secondsSince(t) * 1e6);
    if (in != out) {
      std::printf("{\"error\": \"echo differs\"}\n");
      return 1;
    }
  }
  close(fd);
  double sum = 0;
  for (double v : us) sum += v;
  std::printf(
      "{\"rounds\": %d, \"p50_us\": %.1f, \"p95_us\": %.1f, \"p99_us\": %.1f, \"mean_us\": "
      "%.1f}\n",
      rounds, percentile(us, 0.50), percentile(us, 0.95), percentile(us, 0.99),
      sum / static_cast<double>(us.size()));
  return 0;
}

int setup(const std::string& host, uint16_t port, int count) {
  // The request and its 64 payload bytes go out in one write, so each connection needs a single
  // exchange after connect.
  unsigned char msg[kRequestSize + 64];
  encodeRequest(Request{'E', 64}, msg);
  ByteStream(5).fill(msg + kRequestSize, 64);
  unsigned char back[64];
  std::vector<double> ms;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each sample spans connect and the exchange but not the close; failed attempts are not
    // sampled but still count toward the total time.
    const auto t = Clock::now();
    const int fd = connectTo(host, port);
    if (fd < 0) {
      ++failed;
      continue;
    }
    if (!writeAll(fd, msg, sizeof msg) || !readExactly(fd, back, sizeof back) ||
        std::memcmp(back, msg + kRequestSize, sizeof back) != 0) {
      ++failed;
    } else {
      ms.push_back(secondsSince(t) * 1e3);
    }
    close(fd);
  }
  const double secs = secondsSince(start);
  std::printf(
      "{\"connections\": %d, \"failed\": %d, \"per_second\": %.1f, \"p50_ms\": %.3f, "
      "\"p99_ms\": %.3f}\n",
      count, failed, static_cast<double>(count - failed) / secs, percentile(ms, 0.5),
      percentile(ms, 0.99));
  return failed == 0 ? 0 : 1;
}

}  // namespace bench
