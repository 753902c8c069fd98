// The relay endpoints and the host keys each may present: constants of the program, generated
// from the relays file when the build is configured.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "tunnel/relay_host_key.h"

namespace tessavo {

struct RelayEntry {
  std::string addr;  // host ":" port of the relay's SSH service
  std::string user;  // SSH user name
};

// Primary first, then secondary; both with user "tcp".
const std::array<RelayEntry, 2>& relayList();

// The host keys the endpoint at addr may present; empty for an address that is no relay.
std::span<const RelayHostKey> relayHostKeys(std::string_view addr);

}  // namespace tessavo
