// Joining every connection that the relay forwards to the local server, and copying bytes both
// ways until both directions have ended.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/stream.h"

namespace tessavo {

// Per direction of a joined pair; a pair holds two, whatever its traffic.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Takes forwarded connections from listener until its accept fails (the listener was closed, or
// its connection ended). Each is joined to a new connection to the local server (connect timeout
// timing().localDial), as proxy joins them: on the forwarded stream's own I/O thread when it can
// copy by itself (Stream::joinSocket), otherwise by a proxy on a thread of its own. When the local
// server cannot be reached, the forwarded connection is closed at once and the loop goes on. Each
// dial's outcome is news of the local server for the status line (noteLocalDial). Shares
// ownership of the listener, so whoever closes it may drop it while the loop still waits in accept.
void acceptLoop(std::shared_ptr<Acceptor> listener);

// Runs acceptLoop on a background task of its own. Fails only when no task could be started.
Error startAcceptLoop(std::shared_ptr<Acceptor> listener);

// Copies local to forwarded and forwarded to local at the same time. The end of either source goes
// on as a half-close of the other side (Stream::closeWrite) once every byte before it is written,
// and the other direction goes on; when both directions have ended, or at once when a read or
// write fails (a reset, a closed channel), closes local, then forwarded, and returns. A forwarded
// stream that can copy to and from local's socket itself does both copies (Stream::joinSocket)
// while the calling thread waits; otherwise one copy runs on the calling thread and the other on
// one more thread.
void proxy(std::unique_ptr<Stream> forwarded, std::unique_ptr<Stream> local);

}  // namespace tessavo
