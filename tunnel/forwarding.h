// Joining every connection that the relay forwards to the local server. The bytes of a joined
// pair are copied by the SSH connection's I/O thread (ssh::ForwardedStream::join): no thread per
// pair or per direction.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/tcp.h"
#include "tunnel/ssh/client.h"

namespace tessavo {

// Takes forwarded connections from listener until its accept fails (the listener was closed, or
// its connection ended). Each is joined (joinPair) to a new connection to the local server
// (connect timeout timing().localDial). When the local server cannot be reached, the forwarded
// connection is closed at once and the loop goes on. Each dial's outcome is news of the local
// server for the status line (noteLocalDial). Shares ownership of the listener, so whoever closes
// it may drop it while the loop still waits in accept.
void acceptLoop(std::shared_ptr<ssh::Listener> listener);

// Runs acceptLoop on a background task of its own. Fails only when no task could be started.
Error startAcceptLoop(std::shared_ptr<ssh::Listener> listener);

// Joins a forwarded connection with its connection to the local server and returns. Both
// directions are copied at once; the end of either source goes on as a half-close of the other
// side once every byte before it is out, and the other direction goes on. When both directions
// have ended, or at once when one breaks (a reset, a closed channel, the SSH connection's end),
// closes local, then forwarded, then calls ended (when given; on another thread, or on this one
// when the SSH connection is already closing).
void joinPair(std::unique_ptr<ssh::ForwardedStream> forwarded, std::unique_ptr<TcpStream> local,
              std::function<void()> ended = nullptr);

}  // namespace tessavo
