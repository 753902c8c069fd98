// The tunnel supervisor: probes the local server, races one relay attempt per relay endpoint
// under a deadline, and reports the outcome through the connection state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/relays.h"

namespace tessavo {

// The flag one tunnel run shares between the supervisor and its attempts. Shared ownership:
// attempts may outlive the supervisor's return.
using PublishedFlag = std::shared_ptr<std::atomic<bool>>;

// One relay attempt: (raceContext, appContext, addr, user, published) -> why it ended.
using RelayAttempt = std::function<Error(const ContextPtr& raceCtx, const ContextPtr& appCtx,
                                         const std::string& addr, const std::string& user,
                                         const PublishedFlag& published)>;

// Called by the supervisor once it has decided to end the race as failed (deadline reached, or
// every attempt ended), right before it takes the flag: a test publishes there to be sure the
// last-moment branch runs. None by default.
void setRaceClosingHookForTests(void (*hook)());

// Runs the tunnel under ctx with the real relay attempt and the program's relay list.
void runTunnel(const ContextPtr& ctx);

// The same with the relays and the attempt given, so the race can be driven by scripted attempts.
void runTunnelWith(const ContextPtr& ctx, std::span<const RelayEntry> relays,
                   const RelayAttempt& attempt);

}  // namespace tessavo
