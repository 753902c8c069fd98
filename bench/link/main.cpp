// A link with a round trip, for the benchmarks: a TCP proxy between the tunnel and the relay that
// delays every byte by half the round trip each way, optionally behind a bottleneck of a given
// rate with its queue in front (a home line). Prints {"listening": PORT}, then runs until its
// standard input ends or it is signalled.
//
//   tessavo_bench_link LISTEN_PORT TARGET_HOST TARGET_PORT [--rtt-ms MS] [--rate-MBps R]
//                      [--queue-bytes N] [--burst-bytes N]
#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "bench/link/proxy.h"
#include "bench/load/net.h"

namespace {

int usage() {
  std::fputs(
      "usage: tessavo_bench_link LISTEN_PORT TARGET_HOST TARGET_PORT [--rtt-ms MS]\n"
      "                          [--rate-MBps R] [--queue-bytes N] [--burst-bytes N]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 4 || (argc - 4) % 2 != 0) return usage();
  bench::link::Shape shape;
  uint16_t listenPort = 0, targetPort = 0;
  try {
    listenPort = static_cast<uint16_t>(std::stoul(argv[1]));
    targetPort = static_cast<uint16_t>(std::stoul(argv[3]));
    for (int i = 4; i < argc; i += 2) {
      const std::string opt = argv[i], value = argv[i + 1];
      if (opt == "--rtt-ms") {
        shape.oneWay = std::chrono::duration_cast<bench::link::Clock::duration>(
            std::chrono::duration<double, std::milli>(std::stod(value) / 2));
      } else if (opt == "--rate-MBps") {
        shape.bytesPerSecond = std::stod(value) * 1e6;
      } else if (opt == "--queue-bytes") {
        shape.queueLimit = std::stoull(value);
      } else if (opt == "--burst-bytes") {
        shape.burst = std::stoull(value);
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (shape.burst == 0) return usage();
  // The default slack (50 us, more on a long wait) would add up on every delayed byte.
  prctl(PR_SET_TIMERSLACK, 1UL);
  // Read blocks come and go by the thousand a second: kept in the heap rather than mapped and
  // unmapped (and their pages faulted in and zeroed) every time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  bench::raiseFdLimit();
  uint16_t bound = 0;
  const int listener = bench::listenOn(listenPort, &bound);
  std::printf("{\"listening\": %u}\n", bound);
  std::fflush(stdout);
  return bench::link::runProxy(listener, argv[2], targetPort, shape);
}
