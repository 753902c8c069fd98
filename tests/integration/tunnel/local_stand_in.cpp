#include "tests/integration/tunnel/local_stand_in.h"

#include <array>

namespace tessavo::testing {

LocalStandIn::LocalStandIn(uint16_t port) {
  server_ = std::make_unique<TcpServer>(
      [counts = counts_](Stream& s) {
        std::array<std::byte, 16384> buf;
        auto r = s.read(buf, nullptr);
        {
          std::lock_guard lock(counts->mu);
          ++(r.n > 0 ? counts->forwarded : counts->probes);
          counts->cv.notify_all();
        }
        // Echoes the rest, as TcpServer::echo does.
        for (;;) {
          if (r.n > 0 && s.write(std::span(buf.data(), r.n), nullptr)) return;
          if (r.err) return;
          r = s.read(buf, nullptr);
        }
      },
      port);
}

int LocalStandIn::probes() {
  std::lock_guard lock(counts_->mu);
  return counts_->probes;
}

int LocalStandIn::forwarded() {
  std::lock_guard lock(counts_->mu);
  return counts_->forwarded;
}

bool LocalStandIn::waitProbes(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(counts_->mu);
  return counts_->cv.wait_for(lock, timeout, [&] { return counts_->probes >= n; });
}

bool LocalStandIn::waitForwarded(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(counts_->mu);
  return counts_->cv.wait_for(lock, timeout, [&] { return counts_->forwarded >= n; });
}

}  // namespace tessavo::testing
