// Placeholder until the SSH relay session lands: an attempt that never reaches a relay.
#include "tunnel/relay_session.h"

namespace tessavo {

Error tryRelay(const ContextPtr& raceCtx, const ContextPtr&, const std::string& addr,
               const std::string&, const PublishedFlag&) {
  if (Error e = raceCtx->waitUntil()) return e;
  return Error::make("no relay session for " + addr);
}

}  // namespace tessavo
