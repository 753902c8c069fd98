// The one start of the tunnel, and the entry's steps before the window.
#pragma once

#include <functional>

#include "base/context.h"
#include "state/app_context.h"

namespace tessavo {

// Starts the tunnel supervisor with appContext on a background task, once per process.
void beginTunnel();

// The entry's steps before the window: no address, appContext, "Connecting", the tunnel.
void startApp();

// Replaces what beginTunnel starts, so tests can watch the start without a real tunnel.
void setTunnelRunnerForTests(std::function<void(const ContextPtr&)> runner);

}  // namespace tessavo
