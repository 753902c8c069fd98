/*
 * Sets up appContext and the first status, then runs the tunnel runner on a detached thread; the
 * once_flag makes every later beginTunnel call do nothing.
 */
#include "app/lifecycle.h"

#include <mutex>
#include <thread>

#include "state/connection_state.h"
#include "tunnel/supervisor.h"

namespace tessavo {
namespace {

// Immortal: beginTunnel may run while the process ends.
struct Lifecycle {
  std::once_flag tunnelOnce;
  std::function<void(const ContextPtr&)> runner = [](const ContextPtr& ctx) { runTunnel(ctx); };
};

Lifecycle& lifecycle() {
  static Lifecycle& l = *new Lifecycle();
  return l;
}

}  // namespace

void beginTunnel() {
  std::call_once(lifecycle().tunnelOnce, [] {
    // The context and runner are copied into the thread when it is made, so a later
    // setTunnelRunnerForTests does not change a tunnel already started.
    std::thread([ctx = appContext(), run = lifecycle().runner] { run(ctx); }).detach();
  });
}

void startApp() {
  setEndpoint("");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  setAppContext(std::move(ctx), std::move(cancel));
  setStatus(StatusKind::connecting, "Connecting");
  beginTunnel();
}

void setTunnelRunnerForTests(std::function<void(const ContextPtr&)> runner) {
  lifecycle().runner = std::move(runner);
}

}  // namespace tessavo
