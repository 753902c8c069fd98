// Runs the program's real tunnel against one relay, for the benchmarks: one relay attempt with
// the relay's host key taken from an OpenSSH .pub file, forwarding to a local server on the given
// port. Prints {"published": "HOST:PORT", "ms": T} once the address is known (T counted from the
// start of main), then forwards until SIGTERM or SIGINT (on Windows: until its standard input
// ends).
//
//   tessavo_bench_tunnel RELAY_HOST:PORT HOST_KEY.pub LOCAL_PORT
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "state/connection_state.h"
#include "tunnel/local_service.h"
#include "tunnel/relay_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Immortal: the observer runs on tunnel threads until the process ends.
const Clock::time_point& startTime() {
  static const Clock::time_point& t = *new Clock::time_point(Clock::now());
  return t;
}
std::atomic<bool>& reported() {
  static std::atomic<bool>& r = *new std::atomic<bool>(false);
  return r;
}

void onStore() {
  const std::string endpoint = tessavo::endpointText();
  if (endpoint.empty() || reported().exchange(true)) return;
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - startTime()).count();
  std::printf("{\"published\": \"%s\", \"ms\": %.1f}\n", endpoint.c_str(), ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  (void)startTime();
  if (argc != 4) {
    std::fputs("usage: tessavo_bench_tunnel RELAY_HOST:PORT HOST_KEY.pub LOCAL_PORT\n", stderr);
    return 2;
  }
  const std::string relay = argv[1];
  std::ifstream pub(argv[2]);
  std::string keyType, keyBase64;
  if (!(pub >> keyType >> keyBase64)) {
    std::fprintf(stderr, "tessavo_bench_tunnel: no public key in %s\n", argv[2]);
    return 2;
  }
  const tessavo::RelayHostKey hostKeys[] = {{keyType, keyBase64}};
  tessavo::setLocalServicePortForTests(static_cast<std::uint16_t>(std::stoul(argv[3])));

#ifndef _WIN32
  // Every thread the tunnel starts inherits the blocked signals, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#endif

  tessavo::setStoreObserverForTests(&onStore);
  auto [app, cancelApp] = tessavo::Context::withCancel(tessavo::Context::background());
  auto published = std::make_shared<std::atomic<bool>>(false);
  std::thread attempt([&, app = app] {
    tessavo::Error err = tessavo::tryRelayWith(app, app, relay, "tcp", published, hostKeys);
    if (err && !err.is(tessavo::errCanceled())) {
      std::fprintf(stderr, "tessavo_bench_tunnel: %s\n", err.text().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  });

#ifdef _WIN32
  while (std::fgetc(stdin) != EOF) {
  }
#else
  int sig = 0;
  sigwait(&stop, &sig);
#endif
  cancelApp();
  attempt.join();
  return 0;
}
