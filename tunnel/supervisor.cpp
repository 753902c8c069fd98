#include "tunnel/supervisor.h"

#include <thread>

#include "app/connection_state.h"
#include "base/timing.h"
#include "tunnel/local_service.h"
#include "tunnel/relay_session.h"

namespace tessavo {

void runTunnel(const ContextPtr& ctx) {
  runTunnelWith(ctx, relayList(), tryRelay);
}

void runTunnelWith(const ContextPtr& ctx, std::span<const RelayEntry> relays,
                   const RelayAttempt& attempt) {
  if (localListening()) {
    setStatus(kConnecting, "Connecting");
  } else {
    setStatus(kConnecting, "Connecting \u2014 start USB Redirector first");
  }

  auto [raceCtx, cancelRace] = Context::withCancel(ctx);
  // Cancelled on every way out.
  struct CancelOnReturn {
    CancelFn& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{cancelRace};

  auto published = std::make_shared<std::atomic<bool>>(false);
  for (const RelayEntry& relay : relays) {
    // Attempts are never joined: the process may end while they run, and they hold only what
    // they were given.
    std::thread([attempt, raceCtx = raceCtx, appCtx = ctx, relay, published] {
      (void)attempt(raceCtx, appCtx, relay.addr, relay.user, published);
    }).detach();
  }

  const auto deadline = Clock::now() + timing().race;
  auto nextTick = Clock::now() + timing().poll;
  while (!published->load()) {
    if (ctx->waitUntil(std::min(nextTick, deadline))) {
      cancelRace();
      setStatus(kStopped, "Stopped");
      return;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      cancelRace();
      setStatus(kFailed, "Could not create a public address");
      setEndpoint("");
      return;
    }
    // Like a ticker, skip ticks that were missed rather than firing them in a burst.
    while (nextTick <= now) nextTick += timing().poll.get();
  }

  cancelRace();
  ctx->waitUntil();
  setStatus(kStopped, "Stopped");
}

}  // namespace tessavo
