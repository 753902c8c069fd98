#include "app/lifecycle.h"

#include <mutex>
#include <thread>

#include "app/connection_state.h"
#include "tunnel/supervisor.h"

namespace tessavo {
namespace {

// Immortal: the window thread and background tasks read these until the process ends.
struct Lifecycle {
  ContextPtr context;
  CancelFn cancel;
  std::once_flag tunnelOnce;
  std::function<void(const ContextPtr&)> runner = [](const ContextPtr& ctx) { runTunnel(ctx); };
};

Lifecycle& lifecycle() {
  static Lifecycle& l = *new Lifecycle();
  return l;
}

}  // namespace

const ContextPtr& appContext() { return lifecycle().context; }

void appCancel() {
  if (lifecycle().cancel) lifecycle().cancel();
}

void beginTunnel() {
  std::call_once(lifecycle().tunnelOnce, [] {
    std::thread([ctx = appContext(), run = lifecycle().runner] { run(ctx); }).detach();
  });
}

void startApp() {
  setEndpoint("");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  lifecycle().context = std::move(ctx);
  lifecycle().cancel = std::move(cancel);
  setStatus(kConnecting, "Connecting");
  beginTunnel();
}

void setTunnelRunnerForTests(std::function<void(const ContextPtr&)> runner) {
  lifecycle().runner = std::move(runner);
}

}  // namespace tessavo
