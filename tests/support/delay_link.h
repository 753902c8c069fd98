// A long link on one machine: a loopback TCP proxy that passes every byte on half a round trip
// after it arrived, in each direction. Each connection to port() is joined with a new connection
// to the target port.
//
//   DelayLink link(relay->port(), 50ms);
//   auto client = ssh::dial(link.addr(), config, ctx);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tests/support/tcp_acceptor.h"

namespace tessavo::testing {

class DelayLink {
 public:
  DelayLink(uint16_t targetPort, Clock::duration roundTrip);
  ~DelayLink();  // ends every connection through the link
  DelayLink(const DelayLink&) = delete;
  DelayLink& operator=(const DelayLink&) = delete;

  uint16_t port() const { return acceptor_.port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  class Pipe;
  struct Joined;
  void acceptLoop();

  const uint16_t target_;
  const Clock::duration oneWay_;
  TcpAcceptor acceptor_;
  ContextPtr ctx_;
  CancelFn cancel_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Joined>> joined_;
  std::thread acceptor_thread_;  // last: starts once everything above exists
};

}  // namespace tessavo::testing
