// The I/O thread's side of requests that wait for the server's reply: "tcpip-forward",
// "cancel-tcpip-forward", opening a session, and requests on a channel ("pty-req", "shell").
#include "tunnel/ssh/connection_ops.h"

#include <algorithm>
#include <mutex>

namespace tessavo::ssh::detail {
namespace {

// Only this constant's address is used: every GlobalOp shares it as its key, so global requests
// run one at a time.
const char kGlobalKey = 0;

}  // namespace

// Records the outcome under mu_ and wakes the waiter in runOp(); returns whether that waiter gave
// up.
bool Connection::Op::finish(Connection& c, Error e) {
  std::lock_guard lock(c.mu_);
  finished = true;
  err = std::move(e);
  cv.notify_all();
  return abandoned;
}

Connection::GlobalOp::GlobalOp() {
  key = &kGlobalKey;
}

// An op that answers "not yet" marks its key busy for the rest of the pass, so later ops with the
// same key wait their turn and ops answer in posting order. For example, with two ListenOps
// queued, if the first returns false the second is skipped this turn. After an erase, i stays
// where it is.
void Connection::stepOps() {
  std::vector<const void*> busy;
  for (size_t i = 0; i < ops_.size();) {
    auto op = ops_[i];
    if (std::find(busy.begin(), busy.end(), op->key) != busy.end()) {
      ++i;
      continue;
    }
    if (op->step(*this)) {
      ops_.erase(ops_.begin() + static_cast<std::ptrdiff_t>(i));
      bool abandoned;
      {
        std::lock_guard lock(mu_);
        abandoned = op->abandoned;
      }
      if (abandoned) op->discard(*this);
    } else {
      busy.push_back(op->key);
      ++i;
    }
  }
}

// Looks only at ops_, not at pendingOps_ that runCommands() has not yet moved.
bool Connection::listenPending() const {
  return std::any_of(ops_.begin(), ops_.end(),
                     [](const auto& op) { return dynamic_cast<ListenOp*>(op.get()) != nullptr; });
}

// Caller holds mu_, so it sets the fields directly instead of using finish(), which would lock
// again. Pending ops are moved in first, so every waiter is woken with end.
void Connection::failOpsLocked(const Error& end) {
  for (auto& op : pendingOps_) ops_.push_back(std::move(op));
  pendingOps_.clear();
  for (auto& op : ops_) {
    if (!op->finished) {
      op->finished = true;
      op->err = end;
      op->cv.notify_all();
    }
  }
  ops_.clear();
}

// On refusal or failure, channels that arrived early are closed because no listener will take
// them.
bool Connection::ListenOp::step(Connection& c) {
  int bound = 0;
  const int rc = ssh_channel_listen_forward(c.session_, address.c_str(), port, &bound);
  if (rc == SSH_AGAIN) return false;
  if (rc != SSH_OK) {
    for (auto& unclaimed : c.unclaimed_) c.closeChannel(unclaimed.second);
    c.unclaimed_.clear();
    Error e = ssh_get_error_code(c.session_) == SSH_REQUEST_DENIED ? errRefused()
                                                                   : c.sshError("tcpip-forward");
    finish(c, Error::wrap("tcpip-forward " + address + ":" + std::to_string(port) + ": %w", e));
    return true;
  }
  result = std::make_shared<ListenerState>();
  result->address = address;
  // Port 0 lets the server choose; if it binds 40123, the listener records 40123 and claims early
  // channels that arrived for 40123.
  result->port = port != 0 ? port : static_cast<uint16_t>(bound);
  c.listeners_.push_back(result);
  // Forwarded channels that raced ahead of the reply; any others name no forward of ours.
  for (auto& [channelPort, channel] : c.unclaimed_) {
    if (channelPort == result->port) {
      // ready is read by accept() under mu_.
      std::lock_guard lock(c.mu_);
      result->ready.push_back(channel);
    } else {
      c.closeChannel(channel);
    }
  }
  c.unclaimed_.clear();
  finish(c, {});
  return true;
}

void Connection::ListenOp::discard(Connection& c) {
  if (!result) return;
  // Nobody will accept on it: give the port back.
  c.closeListener(result);
}

bool Connection::CancelForwardOp::step(Connection& c) {
  const int rc = ssh_channel_cancel_forward(c.session_, address.c_str(), port);
  if (rc == SSH_AGAIN) return false;
  finish(c, rc == SSH_OK ? Error() : c.sshError("cancel-tcpip-forward"));
  return true;
}

// ch is kept across turns, so a retry after SSH_AGAIN continues with the same channel instead of
// allocating a new one. On success adoptChannel() takes it over and ch is cleared.
bool Connection::OpenSessionOp::step(Connection& c) {
  if (ch == nullptr) {
    ch = ssh_channel_new(c.session_);
    if (ch == nullptr) {
      finish(c, c.sshError("open session"));
      return true;
    }
  }
  const int rc = ssh_channel_open_session(ch);
  if (rc == SSH_AGAIN) return false;
  if (rc != SSH_OK) {
    Error e = c.sshError("open session");
    ssh_channel_free(ch);
    ch = nullptr;
    finish(c, e);
    return true;
  }
  result = std::make_shared<ChannelState>(ChannelKind::session, kStreamBuffer);
  c.adoptChannel(result, ch);
  ch = nullptr;
  finish(c, {});
  return true;
}

void Connection::OpenSessionOp::discard(Connection& c) {
  if (result) c.closeChannel(result);
}

// Checks the channel's state under mu_ on every turn, since a caller may close it while the
// request waits.
bool Connection::ChannelRequestOp::step(Connection& c) {
  Error gone;
  {
    std::lock_guard lock(c.mu_);
    if (channel->shared.closeRequested || channel->io.ch == nullptr) {
      gone = errClosed();
    } else if (channel->shared.failure) {
      gone = channel->shared.failure;
    }
  }
  if (gone) {
    finish(c, Error::wrap(name + ": %w", gone));
    return true;
  }
  const int rc = send(channel->io.ch);
  if (rc == SSH_AGAIN) return false;
  if (rc == SSH_OK) {
    finish(c, {});
    return true;
  }
  // A refusal by the server becomes errRefused(); any other failure keeps libssh's message.
  Error e = ssh_get_error_code(c.session_) == SSH_REQUEST_DENIED ? errRefused() : c.sshError(name);
  finish(c, Error::wrap(name + ": %w", e));
  return true;
}

}  // namespace tessavo::ssh::detail
