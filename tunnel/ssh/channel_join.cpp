// Forwarded channels joined to TCP sockets: the I/O thread copies both ways itself, so a byte
// crosses no other thread between the relay's socket and the local one. Ends are passed on as
// OpenSSH passes them, each once the bytes before it are out: the channel's EOF becomes a
// shutdown of the socket's sending side, the socket's end becomes the channel's EOF. The pair
// ends once both directions have; at once when the socket fails (a reset) or the channel breaks.
// A channel that the relay closes is not read from the socket any more, and ends once what the
// relay sent before has reached the socket. The owner closes both sides once `done` has been
// called.
#include <algorithm>

#include "base/socket.h"
#include "tunnel/ssh/connection.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace tessavo::ssh::detail {
namespace {

// Bytes taken from the local socket per receive.
constexpr size_t kJoinChunk = 256 * 1024;

}  // namespace

bool Connection::joinSocket(const std::shared_ptr<ChannelState>& channel, SocketHandle sock,
                            std::function<void()> done) {
  auto join = std::make_unique<SocketJoin>();
  join->sock = sock;
  join->done = std::move(done);
  {
    std::lock_guard lock(mu_);
    if (finished_ || closing_ || channel->kind != ChannelKind::forwarded) return false;
    pendingJoins_.emplace_back(channel, std::move(join));
  }
  waker_.wake();
  return true;
}

void Connection::startJoins() {
  std::vector<std::pair<std::shared_ptr<ChannelState>, std::unique_ptr<SocketJoin>>> joins;
  {
    std::lock_guard lock(mu_);
    joins.swap(pendingJoins_);
  }
  for (auto& [c, join] : joins) {
    if (c->io.ch == nullptr || c->io.join || !makeNonBlocking(join->sock)) {
      join->done();  // nothing to copy: the pair ends at once
      continue;
    }
    join->watch = tessavo_event_watch(event_, static_cast<socket_t>(join->sock), POLLIN,
                                      &Connection::onJoinReady, join.get());
    if (join->watch == nullptr) {
      join->done();
      continue;
    }
    c->io.join = std::move(join);
  }
}

int Connection::onJoinReady(socket_t, int revents, void* user) {
  // Inside ssh_event_dopoll: note what the socket can do; the loop turn that follows acts on it.
  auto& join = *static_cast<SocketJoin*>(user);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) join.readable = true;
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0) join.writable = true;
  return 0;
}

// Sends what the socket takes now. A failed send is a reset: the pair ends at once.
size_t Connection::sendToLocal(ChannelState& c, std::span<const std::byte> data) {
  SocketJoin& j = *c.io.join;
  const SocketIo r = sendSome(j.sock, data);
  if (r.state == SocketIo::done) {
    if (r.n < data.size()) j.writable = false;
    return r.n;
  }
  if (r.state == SocketIo::wouldBlock) {
    j.writable = false;
    return 0;
  }
  cutJoin(c);  // a reset
  return 0;
}

void Connection::cutJoin(ChannelState& c) {
  SocketJoin& j = *c.io.join;
  j.toLocalEnded = j.toRemoteEnded = true;
  std::lock_guard lock(mu_);
  c.shared.in(StreamId::data).buf.clear();
  c.shared.in(StreamId::data).inLibssh = 0;
}

// Channel data as libssh delivers it: straight to the socket when nothing waits before it, the
// rest into the channel's buffer, and what does not fit stays in libssh (its window then stops
// growing). Returns what was taken.
int Connection::joinedData(ChannelState& c, const std::byte* data, uint32_t len) {
  SocketJoin& j = *c.io.join;
  auto& in = c.shared.in(StreamId::data);
  if (j.toLocalEnded) {
    std::lock_guard lock(mu_);
    in.inLibssh = 0;
    return static_cast<int>(len);  // nobody will read it
  }
  size_t sent = 0;
  bool queuedBefore;
  {
    std::lock_guard lock(mu_);
    queuedBefore = in.buf.size() > 0;
  }
  if (!queuedBefore && j.writable) {
    sent = sendToLocal(c, {data, len});
    if (j.toLocalEnded) return static_cast<int>(len);
  }
  std::lock_guard lock(mu_);
  const size_t kept = std::min<size_t>(len - sent, in.buf.room());
  in.buf.push(data + sent, kept);
  in.inLibssh = len - static_cast<uint32_t>(sent + kept);
  return static_cast<int>(sent + kept);
}

void Connection::joinToLocal(ChannelState& c) {
  SocketJoin& j = *c.io.join;
  auto& in = c.shared.in(StreamId::data);
  while (!j.toLocalEnded && j.writable) {
    std::span<const std::byte> front;
    bool more;
    {
      std::lock_guard lock(mu_);
      front = in.buf.front();
      more = in.inLibssh > 0 && !c.shared.closeSent;
    }
    if (front.empty()) {
      if (!more) break;
      uint32_t before;
      {
        std::lock_guard lock(mu_);
        before = in.inLibssh;
      }
      pullInput(c);  // what libssh kept while the buffer was full
      std::lock_guard lock(mu_);
      if (in.buf.size() == 0 && in.inLibssh >= before) break;
      continue;
    }
    // The buffer's bytes are this thread's alone while the channel is joined.
    const size_t n = sendToLocal(c, front);
    std::lock_guard lock(mu_);
    in.buf.consume(n);
  }
  if (j.toLocalEnded) return;
  bool broken;
  {
    std::lock_guard lock(mu_);
    if (in.buf.size() != 0) return;
    in.buf.releaseIfEmpty();
    if (in.inLibssh != 0 || !(c.shared.remoteEof || c.shared.failure)) return;
    broken = static_cast<bool>(c.shared.failure);
  }
  // Everything the relay sent is out: its end goes on as ours.
  if (broken || !shutdownSend(j.sock)) {
    cutJoin(c);
    return;
  }
  j.toLocalEnded = true;
}

size_t Connection::localReadLimit(ChannelState& c) {
  {
    std::lock_guard lock(mu_);
    const auto& s = c.shared;
    if (s.failure || s.remoteClosed || s.closeRequested || s.eofRequested) return 0;
    if (s.unsent > 0) return 0;  // the last read is not all out yet
  }
  // Only what the peer's window takes, and nothing while libssh still has unsent output.
  if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) return 0;
  return std::min<size_t>(kJoinChunk, ssh_channel_window_size(c.io.ch));
}

void Connection::joinToRemote(ChannelState& c) {
  SocketJoin& j = *c.io.join;
  if (j.toRemoteEnded) return;
  bool broken;
  bool closed;
  {
    std::lock_guard lock(mu_);
    broken = static_cast<bool>(c.shared.failure);
    closed = c.shared.remoteClosed || c.shared.closeRequested;
  }
  if (broken) {
    cutJoin(c);
    return;
  }
  if (closed) {
    // Nothing more can go to the relay: the socket is not read again.
    j.toRemoteEnded = true;
    return;
  }
  while (j.readable) {
    const size_t limit = localReadLimit(c);
    if (limit == 0) return;
    const size_t want = std::min(limit, scratch_.size());
    const SocketIo r = receiveSome(j.sock, {scratch_.data(), want});
    if (r.state == SocketIo::wouldBlock) {
      j.readable = false;
      return;
    }
    if (r.state == SocketIo::ended) {
      // Every byte before it went to the channel: the channel's EOF follows them.
      std::lock_guard lock(mu_);
      c.shared.eofRequested = true;
      j.toRemoteEnded = true;
      return;
    }
    if (r.state != SocketIo::done) {
      cutJoin(c);  // a reset
      return;
    }
    if (r.n < want) j.readable = false;  // drained, most likely: let the poll say when not
    const int rc = ssh_channel_write(c.io.ch, scratch_.data(), static_cast<uint32_t>(r.n));
    if (rc < 0) {
      {
        std::lock_guard lock(mu_);
        if (!c.shared.failure) c.shared.failure = sshError("write");
      }
      cutJoin(c);
      return;
    }
    std::lock_guard lock(mu_);
    if (static_cast<size_t>(rc) < r.n) {
      // The window shrank meanwhile: the rest goes out through the channel's send buffer.
      c.shared.queued.insert(c.shared.queued.end(), scratch_.begin() + rc,
                             scratch_.begin() + static_cast<std::ptrdiff_t>(r.n));
      c.shared.unsent += r.n - static_cast<size_t>(rc);
      return;
    }
  }
}

void Connection::pumpJoin(ChannelState& c) {
  joinToLocal(c);
  joinToRemote(c);
  SocketJoin& j = *c.io.join;
  short events = 0;
  if (!j.toRemoteEnded && localReadLimit(c) > 0) events |= POLLIN;
  if (!j.toLocalEnded) {
    std::lock_guard lock(mu_);
    const auto& in = c.shared.in(StreamId::data);
    if (in.buf.size() > 0 || in.inLibssh > 0) events |= POLLOUT;
  }
  if (j.toLocalEnded && j.toRemoteEnded) {
    if (auto done = endJoin(c)) done();
    return;
  }
  if (tessavo_watch_set_events(j.watch, events) != 0) {
    // The socket can no longer be watched: the pair ends, as after a reset.
    cutJoin(c);
    if (auto done = endJoin(c)) done();
  }
}

std::function<void()> Connection::endJoin(ChannelState& c) {
  std::function<void()> done = std::move(c.io.join->done);
  tessavo_watch_free(c.io.join->watch);
  c.io.join.reset();
  return done;
}

void Connection::endAllJoins() {
  std::vector<std::function<void()>> dones;
  for (auto& c : channels_) {
    if (c->io.join) dones.push_back(endJoin(*c));
  }
  for (auto& done : dones) {
    if (done) done();
  }
}

}  // namespace tessavo::ssh::detail
