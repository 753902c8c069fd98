// The I/O thread's loop: dial, then serve until the connection ends or is closed, then tear
// down. Each turn runs the posted commands, moves the pending requests on, moves channel data,
// sends the keep-alive that is due, and sleeps in libssh's poll until there is more to do.
#include "tunnel/ssh/connection.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace tessavo::ssh::detail {
namespace {

// The poll's longest wait between keep-alives, in milliseconds: far beyond any interval, and
// within an int.
constexpr long long kLongestPollMs = 1LL << 30;

}  // namespace

void Connection::run() {
  Error err = connectSocket();
  if (!err) err = handshake();
  if (!err) err = verifyHostKey();
  if (!err) err = authenticate();
  if (err) err = Error::wrap("ssh dial " + addr_ + ": %w", err);
  {
    std::lock_guard lock(mu_);
    dialed_ = true;
    dialErr_ = err;
    stateCv_.notify_all();
  }
  if (!err) err = serve();
  teardown(err);
}

int Connection::onWake(socket_t, int, void* user) {
  auto& self = *static_cast<Connection*>(user);
  self.waker_.drain();
  self.drainedInTurn_ = true;
  return 0;
}

Error Connection::serve() {
  ssh_set_message_callback(session_, &Connection::onMessage, this);
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(event_, static_cast<socket_t>(waker_.readHandle()), POLLIN,
                       &Connection::onWake, this) != SSH_OK) {
    return Error::make("ssh: cannot set up the event loop");
  }
  scratch_.resize(kChunk);
  if (config_.keepAliveInterval.count() > 0) {
    keepAlive_ = tessavo_keepalive_new(session_);
    if (keepAlive_ == nullptr) return Error::make("ssh: cannot set up keep-alives");
  }
  auto nextKeepAlive = std::chrono::steady_clock::now() + config_.keepAliveInterval;
  for (;;) {
    drainedInTurn_ = false;
    runCommands();
    stepOps();
    pumpChannels();
    {
      std::lock_guard lock(mu_);
      if (closing_) return {};
    }
    if (!ssh_is_connected(session_)) return sshError("ssh connection lost");
    int timeoutMs = -1;
    if (Error e = keepAlive(nextKeepAlive, timeoutMs)) return e;
    // Blocks until the server sends, libssh's queued output can go out, a caller posts, or the
    // next keep-alive is due. A libssh call of this turn that flushes polls the whole event, the
    // waker included: a wake-up it took may be for a command posted after runCommands() looked,
    // so then only look again.
    if (drainedInTurn_) timeoutMs = 0;
    if (ssh_event_dopoll(event_, timeoutMs) == SSH_ERROR && !ssh_is_connected(session_)) {
      return sshError("ssh connection lost");
    }
  }
}

Error Connection::keepAlive(std::chrono::steady_clock::time_point& next, int& timeoutMs) {
  if (keepAlive_ == nullptr) return {};
  const auto now = std::chrono::steady_clock::now();
  if (now >= next) {
    // A server that neither closes nor answers (a NAT mapping that timed out, a peer that went
    // to sleep) is noticed only this way: TCP alone would wait for minutes or for ever.
    if (tessavo_keepalive_unanswered(keepAlive_) >= config_.keepAliveMisses) {
      return Error::make("ssh connection lost: " + std::to_string(config_.keepAliveMisses) +
                         " keep-alives unanswered");
    }
    // A send that fails breaks the connection, which the next turn sees; while libssh waits
    // for an answer of its own, this turn sends nothing.
    (void)tessavo_keepalive_send(keepAlive_);
    next = now + config_.keepAliveInterval;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  timeoutMs = static_cast<int>(std::clamp<long long>(left, 1, kLongestPollMs));
  return {};
}

void Connection::runCommands() {
  std::deque<std::function<void()>> commands;
  {
    std::lock_guard lock(mu_);
    commands.swap(commands_);
    for (auto& op : pendingOps_) ops_.push_back(std::move(op));
    pendingOps_.clear();
  }
  for (auto& command : commands) command();
  startJoins();
}

Error Connection::sshError(const std::string& what) const {
  const char* text = session_ != nullptr ? ssh_get_error(session_) : nullptr;
  if (text == nullptr || *text == '\0') return Error::make(what + " failed");
  return Error::make(what + ": " + text);
}

}  // namespace tessavo::ssh::detail
