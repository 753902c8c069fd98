// The end of a connection, on its I/O thread: what was posted before a close goes out first,
// then libssh lets go of every channel and of the session, and every waiter learns why.
#include <mutex>
#include <utility>

#include "tunnel/ssh/connection.h"

namespace tessavo::ssh::detail {
namespace {

// How long closing waits for libssh to put the last messages (channel closes, the cancelled
// forward, the disconnect) on the wire.
constexpr int kCloseFlushMs = 1000;

}  // namespace

void Connection::teardown(const Error& why) {
  if (session_ != nullptr) {
    if (!why) {
      // Closing on purpose: the closes and the cancelled forward posted before it go out first.
      runCommands();
      stepOps();
      pumpChannels();  // what the window takes of the queued writes, and the closes after them
      ssh_blocking_flush(session_, kCloseFlushMs);
    }
    endAllJoins();
    if (keepAlive_ != nullptr) {
      tessavo_keepalive_free(keepAlive_);
      keepAlive_ = nullptr;
    }
    auto forget = [](ChannelState& c) {
      if (c.io.ch != nullptr) ssh_remove_channel_callbacks(c.io.ch, &c.io.callbacks);
      c.io.ch = nullptr;
    };
    for (auto& c : channels_) forget(*c);
    for (auto& u : unclaimed_) forget(*u.second);
    ssh_set_message_callback(session_, nullptr, nullptr);
    if (event_ != nullptr) {
      ssh_event_remove_fd(event_, static_cast<socket_t>(waker_.readHandle()));
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    // libssh closes a socket it was given only on some of its error paths (and then forgets
    // it); ssh_disconnect() leaves it open. Whether it is still open is known only here.
    const bool socketOpen = ssh_get_fd(session_) != SSH_INVALID_SOCKET;
    ssh_disconnect(session_);
    ssh_free(session_);  // frees every channel
    session_ = nullptr;
    if (!socketOpen) sock_ = kNoSocket;
  }
  const SocketHandle sock = std::exchange(sock_, kNoSocket);
  const Error end = why ? why : errClosed();
  std::vector<std::pair<std::shared_ptr<ChannelState>, std::unique_ptr<SocketJoin>>> unstarted;
  {
    std::lock_guard lock(mu_);
    finishLocked(end);
    unstarted.swap(pendingJoins_);  // none can be added once finished
  }
  for (auto& join : unstarted) join.second->done();
  // After the waiters have been let go: closing on purpose lets the server read our last
  // messages, which can take a round trip; after a failure there is nothing to wait for.
  if (sock != kNoSocket) {
    if (!why) {
      closeGracefully(sock, kCloseFlushMs);
    } else {
      closeSocket(sock);
    }
  }
}

void Connection::finishLocked(const Error& end) {
  finished_ = true;
  failure_ = end;
  failOpsLocked(end);
  commands_.clear();
  auto failChannel = [&](ChannelState& c) {
    if (!c.shared.failure) c.shared.failure = end;
    // What libssh still held went with the session.
    for (auto& in : c.shared.inputs) in.inLibssh = 0;
    dropOutputLocked(c);
    c.shared.cv.notify_all();
  };
  for (auto& c : channels_) failChannel(*c);
  for (auto& l : listeners_) {
    if (!l->failure) l->failure = end;
    for (auto& c : l->ready) failChannel(*c);
    l->ready.clear();
    l->cv.notify_all();
  }
  channels_.clear();
  unclaimed_.clear();
  listeners_.clear();
  stateCv_.notify_all();
}

}  // namespace tessavo::ssh::detail
