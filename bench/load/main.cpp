// The benchmarks' load tool: the local server, and the clients that drive it directly or through
// a tunnel.
//
//   tessavo_bench_load serve PORT
//   tessavo_bench_load bulk HOST PORT down|up BYTES
//   tessavo_bench_load pingpong HOST PORT ROUNDS WARMUP SIZE
//   tessavo_bench_load setup HOST PORT COUNT
//   tessavo_bench_load concurrent HOST PORT COUNT BYTES OPENING
#include <csignal>
#include <cstdio>
#include <string>

#include "bench/load/modes.h"

namespace {

int usage() {
  std::fputs(
      "usage: tessavo_bench_load serve PORT\n"
      "       tessavo_bench_load bulk HOST PORT down|up BYTES\n"
      "       tessavo_bench_load pingpong HOST PORT ROUNDS WARMUP SIZE\n"
      "       tessavo_bench_load setup HOST PORT COUNT\n"
      "       tessavo_bench_load concurrent HOST PORT COUNT BYTES OPENING\n",
      stderr);
  return 2;
}

uint16_t port(const char* s) {
  return static_cast<uint16_t>(std::stoul(s));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  try {
    if (mode == "serve" && argc == 3) return bench::serve(port(argv[2]));
    if (mode == "bulk" && argc == 6) {
      return bench::bulk(argv[2], port(argv[3]), argv[4], std::stoull(argv[5]));
    }
    if (mode == "pingpong" && argc == 7) {
      return bench::pingpong(argv[2], port(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                             std::stoul(argv[6]));
    }
    if (mode == "setup" && argc == 5)
      return bench::setup(argv[2], port(argv[3]), std::stoi(argv[4]));
    if (mode == "concurrent" && argc == 7) {
      return bench::concurrent(argv[2], port(argv[3]), std::stoi(argv[4]), std::stoul(argv[5]),
                               std::stoi(argv[6]));
    }
  } catch (const std::exception&) {
    // A number that does not parse.
  }
  return usage();
}
