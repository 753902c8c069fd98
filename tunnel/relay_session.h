// One relay attempt: SSH to one relay endpoint, a public port, the address from the shell's
// output, and forwarding until the application ends.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/supervisor.h"

namespace tessavo {

Error tryRelay(const ContextPtr& raceCtx, const ContextPtr& appCtx, const std::string& addr,
               const std::string& user, const PublishedFlag& published);

}  // namespace tessavo
