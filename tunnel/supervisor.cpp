#include "tunnel/supervisor.h"

#include <thread>

#include "base/timing.h"
#include "state/connection_state.h"
#include "tunnel/local_service.h"
#include "tunnel/local_status.h"
#include "tunnel/relay_session.h"

namespace tessavo {
namespace {
std::atomic<void (*)()> raceClosingHook{nullptr};
}

void setRaceClosingHookForTests(void (*hook)()) {
  raceClosingHook.store(hook);
}

void runTunnel(const ContextPtr& ctx) {
  runTunnelWith(ctx, relayList(), tryRelay);
}

void runTunnelWith(const ContextPtr& ctx, std::span<const RelayEntry> relays,
                   const RelayAttempt& attempt) {
  if (localListening()) {
    setStatus(StatusKind::connecting, kTextConnecting);
  } else {
    setStatus(StatusKind::connecting, kTextConnectingNoLocal);
  }

  auto [raceCtx, cancelRace] = Context::withCancel(ctx);
  // Cancelled on every way out.
  struct CancelOnReturn {
    CancelFn& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{cancelRace};

  auto published = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<std::size_t>>(0);
  for (const RelayEntry& relay : relays) {
    // Attempts are never joined: the process may end while they run, and they hold only what
    // they were given.
    std::thread([attempt, raceCtx = raceCtx, appCtx = ctx, relay, published, ended] {
      (void)attempt(raceCtx, appCtx, relay.addr, relay.user, published);
      ended->fetch_add(1);
    }).detach();
  }

  const auto deadline = Clock::now() + timing().race;
  auto nextTick = Clock::now() + timing().poll;
  auto nextRecheck = Clock::now() + timing().localRecheck;
  while (!published->load()) {
    if (ctx->waitUntil(std::min(nextTick, deadline))) {
      cancelRace();
      setStatus(StatusKind::stopped, "Stopped");
      return;
    }
    const auto now = Clock::now();
    if (now >= deadline || ended->load() == relays.size()) {
      // Taking the flag closes the race: an attempt that finds an address from now on cannot
      // publish it under the failure. An address published at this last moment stands.
      if (auto hook = raceClosingHook.load()) hook();
      bool expected = false;
      if (!published->compare_exchange_strong(expected, true)) break;
      cancelRace();
      setStatus(StatusKind::failed, "Could not create a public address");
      setEndpoint("");
      return;
    }
    if (now >= nextRecheck) {
      recheckLocal();
      nextRecheck = Clock::now() + timing().localRecheck;
    }
    // Like a ticker, skip ticks that were missed rather than firing them in a burst.
    while (nextTick <= now) nextTick += timing().poll.get();
  }

  cancelRace();
  // Holding: the status follows a local server that starts after all.
  while (!ctx->waitUntil(Clock::now() + timing().localRecheck)) recheckLocal();
  setStatus(StatusKind::stopped, "Stopped");
}

}  // namespace tessavo
