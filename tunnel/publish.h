// Publishing the address found in the relay's output: the address, the online status, and a
// later rewrite of the host name to its IPv4 address.
#pragma once

#include <functional>
#include <string>

#include "tunnel/resolve.h"

namespace tessavo {

// Stores host:port as the public address, then the online status ("Online" when the local
// server answers its probe, the warning otherwise), then starts a background task that replaces
// the host by its IPv4 address when resolveIP gives a different text. Returns without waiting
// for that task, which writes only the address.
void publishEndpoint(const std::string& host, const std::string& port);

// The same with the lookup given; resolved (when set) runs on the background task once it has
// finished, after any rewrite.
void publishEndpointWith(const std::string& host, const std::string& port, Ipv4Lookup lookup,
                         std::function<void()> resolved);

}  // namespace tessavo
