#include "tunnel/publish.h"

#include <system_error>
#include <thread>

#include "base/timing.h"
#include "state/connection_state.h"
#include "tunnel/local_service.h"
#include "tunnel/local_status.h"

namespace tessavo {

void publishEndpoint(const std::string& host, const std::string& port) {
  publishEndpointWith(host, port, systemIpv4Lookup, {});
}

void publishEndpointWith(const std::string& host, const std::string& port, Ipv4Lookup lookup,
                         std::function<void()> resolved) {
  setEndpoint(host + ":" + port);
  if (localListening()) {
    setStatus(StatusKind::online, kTextOnline);
  } else {
    setStatus(StatusKind::warning, kTextOnlineNoLocal);
  }

  try {
    std::thread([host, port, lookup = std::move(lookup), resolved = std::move(resolved)] {
      const std::string ip = resolveIPWith(host, lookup, timing().resolve.get());
      // Only over the address it resolves: one withdrawn meanwhile stays withdrawn.
      if (ip != host) (void)replaceEndpoint(host + ":" + port, ip + ":" + port);
      if (resolved) resolved();
    }).detach();
  } catch (const std::system_error&) {
    // No task for the lookup: the host name stays published, as after a failed lookup.
  }
}

void reportTunnelLost() {
  // The address first: a copy between the two stores must not hand out a dead address.
  setEndpoint("");
  setStatus(StatusKind::failed, kTextTunnelLost);
}

}  // namespace tessavo
