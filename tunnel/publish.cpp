#include "tunnel/publish.h"

#include <system_error>
#include <thread>

#include "app/connection_state.h"
#include "base/timing.h"
#include "tunnel/local_service.h"

namespace tessavo {

void publishEndpoint(const std::string& host, const std::string& port) {
  publishEndpointWith(host, port, systemIpv4Lookup, {});
}

void publishEndpointWith(const std::string& host, const std::string& port, Ipv4Lookup lookup,
                         std::function<void()> resolved) {
  setEndpoint(host + ":" + port);
  if (localListening()) {
    setStatus(kOnline, "Online");
  } else {
    setStatus(kWarning, "Online \u2014 USB Redirector is not running");
  }

  try {
    std::thread([host, port, lookup = std::move(lookup), resolved = std::move(resolved)] {
      const std::string ip = resolveIPWith(host, lookup, timing().resolve.get());
      if (ip != host) setEndpoint(ip + ":" + port);
      if (resolved) resolved();
    }).detach();
  } catch (const std::system_error&) {
    // No task for the lookup: the host name stays published, as after a failed lookup.
  }
}

}  // namespace tessavo
