// One relay attempt: SSH to one relay endpoint, a public port, the address from the shell's
// output, and forwarding until the application ends.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/supervisor.h"

namespace tessavo {

// Takes the host keys that relayHostKeys pins for addr.
Error tryRelay(const ContextPtr& raceCtx, const ContextPtr& appCtx, const std::string& addr,
               const std::string& user, const PublishedFlag& published);

// The same with the host keys given, for relays that are not in the program's table (tests).
Error tryRelayWith(const ContextPtr& raceCtx, const ContextPtr& appCtx, const std::string& addr,
                   const std::string& user, const PublishedFlag& published,
                   std::span<const RelayHostKey> hostKeys);

}  // namespace tessavo
