// The process-wide context, its cancel operation, and the one start of the tunnel.
#pragma once

#include <functional>

#include "base/context.h"

namespace tessavo {

// Created by startApp before any task or window exists; read-only afterwards.
const ContextPtr& appContext();
// Ends appContext and everything derived from it. Any thread, any number of times, never blocks.
void appCancel();

// Starts the tunnel supervisor with appContext on a background task, once per process.
void beginTunnel();

// The entry's steps before the window: no address, appContext, "Connecting", the tunnel.
void startApp();

// Replaces what beginTunnel starts, so tests can watch the start without a real tunnel.
void setTunnelRunnerForTests(std::function<void(const ContextPtr&)> runner);

}  // namespace tessavo
