// Channel data on the I/O thread: taking received bytes from libssh into the channels' buffers
// as readers make room, handing written bytes to libssh as the peer's window allows, sending EOF
// and CLOSE once the bytes before them are out, and libssh's callbacks for channels and for the
// server's requests to open forwarded channels.
#include <algorithm>
#include <mutex>

#include "tunnel/ssh/connection_ops.h"

namespace tessavo::ssh::detail {
namespace {

// The two streams of a session share one window. When one stream's reader falls this far behind,
// the other stream is not taken from libssh either, so the window closes instead of libssh's
// buffer for the unread stream growing.
constexpr uint32_t kStallLimit = 512 * 1024;

// Whether stream s of a channel may be taken from libssh now (see kStallLimit). Of two streams
// both far behind, the one further behind goes first, so neither waits on the other for ever.
bool mayTake(const ChannelState& c, StreamId s) {
  if (c.kind != ChannelKind::session) return true;
  const uint32_t mine = c.shared.in(s).inLibssh;
  const uint32_t other = c.shared.in(otherStream(s)).inLibssh;
  return other <= kStallLimit || mine >= other;
}

// Forwarded channels accepted but not yet taken by accept(); more are refused. Room for a burst
// of hundreds of remote clients while accept() takes them one local dial at a time; a waiting
// channel holds at most its first receive window (32,000 bytes).
constexpr size_t kMaxUnaccepted = 1024;

// A forwarded channel's extended data has no reader and is dropped as it comes; its buffer only
// needs a capacity that is not 0.
constexpr size_t kNoExtendedBuffer = 1;

// What libssh's message callback returns: handled, or left to libssh, which refuses the request.
constexpr int kMessageHandled = 0;
constexpr int kMessageRefused = 1;

}  // namespace

ChannelState::ChannelState(ChannelKind k, size_t bufferSize)
    : kind(k), shared(bufferSize, k == ChannelKind::session ? bufferSize : kNoExtendedBuffer) {}

void Connection::adoptChannel(const std::shared_ptr<ChannelState>& c, ssh_channel ch) {
  auto& io = c->io;
  io.ch = ch;
  io.owner = this;
  ssh_callbacks_init(&io.callbacks);
  io.callbacks.userdata = c.get();
  io.callbacks.channel_data_function = &Connection::onData;
  io.callbacks.channel_eof_function = &Connection::onEof;
  io.callbacks.channel_close_function = &Connection::onClose;
  ssh_set_channel_callbacks(ch, &io.callbacks);
  if (c->kind == ChannelKind::forwarded) {
    io.window.emplace(window_);
    // Granted with the channel's first data: an unaccepted channel keeps its opening window.
    (void)tessavo_channel_set_window_max(ch, io.window->max());
  }
  channels_.push_back(c);
}

void Connection::releaseChannel(ChannelState& c) {
  if (c.io.ch == nullptr) return;
  if (c.io.join) {
    if (auto done = endJoin(c)) done();
  }
  if (c.io.window) c.io.window->release(window_);
  ssh_remove_channel_callbacks(c.io.ch, &c.io.callbacks);
  // Sends EOF and CLOSE when not yet sent; libssh frees the channel once the server's CLOSE is
  // in too.
  ssh_channel_free(c.io.ch);
  c.io.ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!c.shared.failure) c.shared.failure = errClosed();
    dropOutputLocked(c);
    c.shared.cv.notify_all();
  }
  channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                 [&](const auto& p) { return p.get() == &c; }),
                  channels_.end());
}

// Queued bytes that will never go out, like those in a socket's buffer when the connection dies.
void Connection::dropOutputLocked(ChannelState& c) {
  c.shared.queued.clear();
  c.io.sending.clear();
  c.io.sendingDone = 0;
  c.shared.unsent = 0;
}

void Connection::pumpChannels() {
  if (channels_.empty()) return;
  // Start at a different channel each turn, so no channel always gets the window first.
  auto snapshot = channels_;
  pumpStart_ = (pumpStart_ + 1) % snapshot.size();
  for (size_t i = 0; i < snapshot.size(); ++i) {
    pumpChannel(snapshot[(pumpStart_ + i) % snapshot.size()]);
  }
}

void Connection::pumpChannel(const std::shared_ptr<ChannelState>& channel) {
  ChannelState& c = *channel;
  auto& shared = c.shared;
  if (c.io.ch == nullptr) return;
  if (c.io.join) {
    // What the last read from the socket left over goes first: the socket is read again only
    // once it is all out, and pumpJoin decides whether to watch for that now.
    pushOutput(c);
    pumpJoin(c);
  } else {
    pullInput(c);
  }
  const bool ok = pushOutput(c);
  bool release;
  {
    std::lock_guard lock(mu_);
    release = shared.closeRequested && shared.unsent == 0;
  }
  if (release) {
    releaseChannel(c);
    return;
  }
  if (!ok) return;
  tuneWindow(c);
  bool sendEof = false;
  bool sendClose = false;
  {
    std::lock_guard lock(mu_);
    sendEof = shared.eofRequested && !shared.eofSent && shared.unsent == 0 && !shared.closeSent;
    // The server closed and everything it sent is out of libssh: answer with our CLOSE.
    sendClose = shared.remoteClosed && !shared.closeSent &&
                shared.in(StreamId::data).inLibssh == 0 &&
                shared.in(StreamId::extended).inLibssh == 0;
    if (sendEof) shared.eofSent = true;
    if (sendClose) shared.closeSent = true;
  }
  if (sendEof && ssh_channel_send_eof(c.io.ch) == SSH_ERROR) {
    std::lock_guard lock(mu_);
    if (!shared.failure) shared.failure = sshError("send end of input");
    shared.cv.notify_all();
  }
  if (sendClose) ssh_channel_close(c.io.ch);
}

void Connection::tuneWindow(ChannelState& c) {
  if (!c.io.window) return;
  WindowSample s;
  s.now = WindowClock::now();
  tessavo_channel_window(c.io.ch, &s.received, &s.window);
  {
    std::lock_guard lock(mu_);
    const auto& in = c.shared.in(StreamId::data);
    s.backlog = in.buf.size() + in.inLibssh;
  }
  if (const uint32_t max = c.io.window->update(window_, s); max != 0) {
    (void)tessavo_channel_set_window_max(c.io.ch, max);  // fails only for a null channel
  }
}

void Connection::pullInput(ChannelState& c) {
  auto& shared = c.shared;
  // A forwarded channel's extended data is never kept (onData drops it).
  const size_t streams = c.kind == ChannelKind::session ? kStreamIds.size() : 1;
  // Taking one stream can let the other be taken again: go round until neither moves.
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t i = 0; i < streams; ++i) {
      const StreamId s = kStreamIds[i];
      size_t want = 0;
      {
        std::lock_guard lock(mu_);
        auto& in = shared.in(s);
        if (shared.closeRequested || shared.closeSent || in.inLibssh == 0 || in.buf.room() == 0) {
          continue;
        }
        if (!mayTake(c, s)) continue;
        want = std::min<size_t>({in.buf.room(), in.inLibssh, kChunk});
      }
      const int n = ssh_channel_read_nonblocking(
          c.io.ch, scratch_.data(), static_cast<uint32_t>(want), s == StreamId::extended ? 1 : 0);
      std::lock_guard lock(mu_);
      auto& in = shared.in(s);
      if (n < 0) {
        if (!shared.failure) shared.failure = sshError("read");
        in.inLibssh = 0;
        shared.cv.notify_all();
        return;
      }
      if (n == 0) {
        in.inLibssh = 0;  // libssh has nothing after all
        continue;
      }
      in.buf.push(scratch_.data(), static_cast<size_t>(n));
      in.inLibssh -= std::min<uint32_t>(in.inLibssh, static_cast<uint32_t>(n));
      shared.cv.notify_all();
      moved = true;
    }
  }
}

bool Connection::pushOutput(ChannelState& c) {
  auto& io = c.io;
  auto& shared = c.shared;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (shared.unsent == 0) {
        // Most forwarded connections sit idle most of the time: an idle one holds no buffers.
        if (io.sending.capacity() != 0) std::vector<std::byte>().swap(io.sending);
        if (shared.queued.capacity() != 0) std::vector<std::byte>().swap(shared.queued);
        io.sendingDone = 0;
        return true;
      }
      if (shared.failure || shared.remoteClosed) {
        dropOutputLocked(c);
        shared.cv.notify_all();
        return true;
      }
      if (io.sendingDone == io.sending.size()) {
        // The emptied buffer keeps its capacity for the next batch of writes.
        io.sending.clear();
        io.sendingDone = 0;
        std::swap(io.sending, shared.queued);
      }
    }
    // Only what the peer's window takes, and nothing while libssh still has unsent output: the
    // socket is full, and queueing more there would only grow libssh's buffer.
    const uint32_t window = ssh_channel_window_size(io.ch);
    if (window == 0 || (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) return true;
    const size_t n =
        std::min<size_t>({static_cast<size_t>(window), io.sending.size() - io.sendingDone, kChunk});
    const int rc =
        ssh_channel_write(io.ch, io.sending.data() + io.sendingDone, static_cast<uint32_t>(n));
    std::lock_guard lock(mu_);
    if (rc < 0) {
      if (!shared.failure) shared.failure = sshError("write");
      dropOutputLocked(c);
      shared.cv.notify_all();
      return false;
    }
    if (rc == 0) return true;
    const bool writersWait = shared.unsent >= kSendBuffer;
    io.sendingDone += static_cast<size_t>(rc);
    shared.unsent -= static_cast<size_t>(rc);
    if (writersWait) shared.cv.notify_all();
  }
}

// libssh callbacks: they run on the I/O thread, inside libssh's packet handling.

int Connection::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                       void* user) {
  auto& c = *static_cast<ChannelState*>(user);
  const StreamId s = isStderr != 0 ? StreamId::extended : StreamId::data;
  Connection& self = *c.io.owner;
  if (c.io.join && s == StreamId::data) {
    return self.joinedData(c, static_cast<const std::byte*>(data), len);
  }
  std::lock_guard lock(self.mu_);
  auto& in = c.shared.in(s);
  // Extended data has no reader on a forwarded connection, and a closed reader takes nothing.
  if ((c.kind == ChannelKind::forwarded && s == StreamId::extended) || in.readerClosed ||
      c.shared.closeRequested) {
    in.inLibssh = 0;
    return static_cast<int>(len);
  }
  in.inLibssh = len;
  if (!mayTake(c, s)) return 0;
  const size_t n = std::min<size_t>(len, in.buf.room());
  in.buf.push(static_cast<const std::byte*>(data), n);
  in.inLibssh = len - static_cast<uint32_t>(n);
  if (n > 0) c.shared.cv.notify_all();
  return static_cast<int>(n);
}

void Connection::onEof(ssh_session, ssh_channel, void* user) {
  auto& c = *static_cast<ChannelState*>(user);
  std::lock_guard lock(c.io.owner->mu_);
  c.shared.remoteEof = true;
  c.shared.cv.notify_all();
}

void Connection::onClose(ssh_session, ssh_channel, void* user) {
  auto& c = *static_cast<ChannelState*>(user);
  std::lock_guard lock(c.io.owner->mu_);
  c.shared.remoteEof = true;
  c.shared.remoteClosed = true;
  // Queued bytes are dropped by pushOutput(): this can run inside its ssh_channel_write().
  c.shared.cv.notify_all();
}

int Connection::onMessage(ssh_session, ssh_message msg, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
      ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
    return self.acceptForwarded(msg);
  }
  // Anything else the server asks for (channel requests on our channels included) is refused;
  // libssh answers with a failure when the request wants a reply.
  return kMessageRefused;
}

int Connection::acceptForwarded(ssh_message msg) {
  const auto port = static_cast<uint16_t>(ssh_message_channel_request_open_destination_port(msg));
  std::shared_ptr<ListenerState> listener;
  {
    std::lock_guard lock(mu_);
    for (auto& l : listeners_) {
      if (l->port == port && !l->closed) listener = l;
    }
    if (listener && listener->ready.size() >= kMaxUnaccepted) return kMessageRefused;
  }
  if (!listener && (!listenPending() || unclaimed_.size() >= kMaxUnaccepted)) {
    return kMessageRefused;
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (ch == nullptr) return kMessageHandled;
  auto c = std::make_shared<ChannelState>(ChannelKind::forwarded, kStreamBuffer);
  adoptChannel(c, ch);
  if (!listener) {
    unclaimed_.emplace_back(port, c);
    return kMessageHandled;
  }
  {
    std::lock_guard lock(mu_);
    if (!listener->closed) {
      listener->ready.push_back(c);
      listener->cv.notify_all();
      return kMessageHandled;
    }
  }
  closeChannel(c);  // the listener closed meanwhile
  return kMessageHandled;
}

}  // namespace tessavo::ssh::detail
