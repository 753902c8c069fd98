#include "tunnel/relay_session.h"

#include <atomic>
#include <optional>

#include "base/queue.h"
#include "base/timing.h"
#include "tunnel/endpoint_search.h"
#include "tunnel/forwarding.h"
#include "tunnel/output_pump.h"
#include "tunnel/publish.h"
#include "tunnel/relays.h"
#include "tunnel/ssh/client.h"

namespace tessavo {
namespace {

// What the attempt has made, released on every way out in this order: the session, the
// listener (which cancels the forward), the connection, the dial deadline.
struct Owned {
  std::unique_ptr<ssh::Session> session;
  std::shared_ptr<ssh::Listener> listener;
  std::unique_ptr<ssh::Client> client;
  CancelFn releaseDialDeadline;

  ~Owned() {
    if (session) session->close();
    if (listener) listener->close();
    if (client) client->close();
    if (releaseDialDeadline) releaseDialDeadline();
  }
};

}  // namespace

Error tryRelay(const ContextPtr& raceCtx, const ContextPtr& appCtx, const std::string& addr,
               const std::string& user, const PublishedFlag& published) {
  return tryRelayWith(raceCtx, appCtx, addr, user, published, relayHostKeys(addr));
}

Error tryRelayWith(const ContextPtr& raceCtx, const ContextPtr& appCtx, const std::string& addr,
                   const std::string& user, const PublishedFlag& published,
                   std::span<const RelayHostKey> hostKeys) {
  if (published->load()) return errCanceled();

  auto key = ssh::generateEd25519();
  if (!key.ok()) return key.err;

  ssh::DialConfig config;
  config.user = user;
  for (const RelayHostKey& key : hostKeys) {
    config.hostKeys.push_back({std::string(key.type), std::string(key.base64)});
  }
  config.key = key.value;
  config.connectTimeout = timing().sshDial;
  config.keepAliveInterval = timing().keepAlive;

  Owned owned;
  auto [dialCtx, releaseDial] = Context::withTimeout(raceCtx, timing().sshDial.get());
  owned.releaseDialDeadline = releaseDial;

  // Returns when dialCtx ends, leaving an unfinished dial to end by itself.
  auto dialed = ssh::dial(addr, config, dialCtx);
  if (!dialed.ok()) return dialed.err;
  owned.client = std::move(dialed.value);

  // The other attempt published while this one dialled.
  if (published->load()) return errCanceled();

  auto listener = owned.client->listen("0.0.0.0", 0, raceCtx);
  if (!listener.ok()) return Error::wrap("forward: %w", listener.err);
  owned.listener = std::move(listener.value);

  // Forwarded connections are joined from now on, before any address is known.
  if (Error e = startAcceptLoop(owned.listener)) return e;

  auto session = owned.client->newSession(raceCtx);
  if (!session.ok()) return session.err;
  owned.session = std::move(session.value);
  auto stdoutStream = owned.session->stdoutStream();
  auto stderrStream = owned.session->stderrStream();

  // A refused or failed pseudo-terminal is no failure: the shell may print the address anyway.
  (void)owned.session->requestPty(ssh::PtyRequest{}, raceCtx);

  if (Error e = owned.session->shell(raceCtx)) return e;
  (void)owned.session->closeInput();

  auto outputChunks = makeOutputChunks();
  if (Error e = startPump(raceCtx, stdoutStream, outputChunks, OutputStream::standardOutput)) {
    return e;
  }
  if (Error e = startPump(raceCtx, stderrStream, outputChunks, OutputStream::standardError)) {
    return e;
  }

  const auto discoveryEnd = Clock::now() + timing().discovery;
  EndpointSearch search;
  std::optional<Endpoint> found;
  OutputStream foundIn = OutputStream::standardOutput;
  std::optional<Clock::time_point> graceEnd;
  for (;;) {
    // A port that ends the output so far may be cut by the chunk boundary ("tcp://h:12" then
    // "345"); publishing it would hand out a wrong address, so wait briefly for what follows.
    auto chunk = outputChunks->pop(raceCtx, earliest(discoveryEnd, graceEnd));
    if (!chunk.ok()) {
      if (Error e = raceCtx->err()) return e;
      if (found) break;
      return Error::make("no public address from " + addr);
    }
    if (found) {
      // The other stream's text is no continuation of the number.
      if (chunk.value.from == foundIn) {
        found->portAtEnd = continuePort(found->port, chunk.value.bytes);
      }
    } else {
      found = search.feed(chunk.value.bytes);
      foundIn = chunk.value.from;
      if (found && found->portAtEnd) graceEnd = Clock::now() + timing().portGrace;
    }
    if (found && !found->portAtEnd) break;
  }

  // Another attempt published first, or the race was closed: this forward reaches the local
  // server and nobody was given its address, so it is given back.
  bool expected = false;
  if (!published->compare_exchange_strong(expected, true)) return errCanceled();
  publishEndpoint(found->host, found->port);

  // Holding: until the window closes or the connection ends, whichever is first. A connection
  // that ends (closed by the relay, or silent past its keep-alives) is shown.
  Error end = owned.client->waitEnd(appCtx);
  if (Error e = appCtx->err()) return e;
  reportTunnelLost();
  return end;
}

}  // namespace tessavo
