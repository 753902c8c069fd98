// Publishing the address found in the relay's output: the address, the online status, and a
// later rewrite of the host name to its IPv4 address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tunnel/resolve.h"

namespace tessavo {

inline constexpr std::string_view kTextTunnelLost =
    "Connection to the relay was lost \u2014 restart Tessavo";

// Stores host:port as the public address, then the online status ("Online" when the local
// server answers its probe, the warning otherwise), then starts a background task that replaces
// the host by its IPv4 address when resolveIP gives a different text. Returns without waiting
// for that task, which writes only the address, and only while the address is still host:port.
void publishEndpoint(const std::string& host, const std::string& port);

// The same with the lookup given; resolved (when set) runs on the background task once it has
// finished, after any rewrite.
void publishEndpointWith(const std::string& host, const std::string& port, Ipv4Lookup lookup,
                         std::function<void()> resolved);

// The published tunnel's connection ended while the window is open: the address is withdrawn (so
// Copy does nothing) and the status says the tunnel is lost.
void reportTunnelLost();

}  // namespace tessavo
