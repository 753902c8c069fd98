// A stand-in for the local USB Redirector server that tells the program's probes (a connection
// closed without a byte) from forwarded connections (which carry the remote client's bytes,
// echoed back).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tests/support/tcp_server.h"

namespace tessavo::testing {

class LocalStandIn {
 public:
  // port 0 picks a free port.
  explicit LocalStandIn(uint16_t port = 0);
  uint16_t port() const { return server_->port(); }
  int probes();
  int forwarded();
  // Wait until that many probes (forwarded connections) have ended (arrived); false on timeout.
  bool waitProbes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool waitForwarded(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    int probes = 0;
    int forwarded = 0;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::unique_ptr<TcpServer> server_;  // last: its threads use counts_
};

}  // namespace tessavo::testing
