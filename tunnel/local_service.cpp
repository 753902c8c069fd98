/*
 * Holds the local server's port in an atomic that tests may change, builds "host:port" from it,
 * and checks for a listener by dialing with the localProbe timeout and closing at once.
 */
#include "tunnel/local_service.h"

#include <atomic>

#include "base/tcp.h"
#include "base/timing.h"

namespace tessavo {
namespace {
std::atomic<std::uint16_t> port{LOCAL_SERVICE_PORT};
}

std::uint16_t localServicePort() {
  return port.load();
}
void setLocalServicePortForTests(std::uint16_t p) {
  port.store(p);
}

std::string localServiceAddr() {
  return std::string(kLocalServiceHost) + ":" + std::to_string(localServicePort());
}

bool localListening() {
  auto conn = dialTcp(kLocalServiceHost, localServicePort(), timing().localProbe.get());
  if (!conn.ok()) return false;
  conn.value->close();
  return true;
}

}  // namespace tessavo
