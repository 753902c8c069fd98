#include "tunnel/ssh/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace tessavo::ssh::detail {
namespace {

// Unread bytes kept per stream of a channel, beyond what libssh itself holds (at most about one
// window, 1.28 MB, which it stops growing while its buffer holds half of that).
constexpr size_t kStreamBuffer = 256 * 1024;
// The two streams of a session share one window. When one stream's reader falls this far behind,
// the other stream is not taken from libssh either, so the window closes instead of libssh's
// buffer for the unread stream growing.
constexpr uint32_t kStallLimit = 512 * 1024;

// Whether stream s of a channel may be taken from libssh now (see kStallLimit). Of two streams
// both far behind, the one further behind goes first, so neither waits on the other for ever.
bool mayTake(const ChannelState& c, int s) {
  if (c.kind != ChannelKind::session) return true;
  const uint32_t mine = c.in[s].inLibssh;
  const uint32_t other = c.in[1 - s].inLibssh;
  return other <= kStallLimit || mine >= other;
}
// Bytes handed to libssh per write call and per pull.
constexpr size_t kChunk = 256 * 1024;
// Written bytes a channel holds before writers wait: enough for the writer to fill while the I/O
// thread encrypts the previous lot, and a bound on what a peer that stops reading leaves queued.
constexpr size_t kSendBuffer = 256 * 1024;
// Forwarded channels accepted but not yet taken by accept(); more are refused. Room for a burst
// of hundreds of remote clients while accept() takes them one local dial at a time; a waiting
// channel holds at most its first receive window (32,000 bytes).
constexpr size_t kMaxUnaccepted = 1024;
// How long closing waits for libssh to put the last messages (channel closes, the cancelled
// forward, the disconnect) on the wire.
constexpr int kCloseFlushMs = 1000;

Context::Subscription notifyOnCancel(const ContextPtr& ctx, std::mutex& mu,
                                     std::condition_variable& cv) {
  if (!ctx) return {};
  return ctx->onCancel([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            const ContextPtr& ctx) {
  if (ctx && ctx->deadline()) {
    cv.wait_until(lock, *ctx->deadline());
  } else {
    cv.wait(lock);
  }
}

const Error& errRemoteClosed() {
  static const Error& e = *new Error(Error::make("channel closed by the server"));
  return e;
}

}  // namespace

// RingBuffer

void RingBuffer::push(const std::byte* data, size_t n) {
  // Left uninitialised: only the pages that bytes reach become resident.
  if (!buf_ && n > 0) buf_.reset(new std::byte[capacity_]);
  size_t tail = (head_ + size_) % capacity_;
  while (n > 0) {
    const size_t part = std::min(n, capacity_ - tail);
    std::memcpy(buf_.get() + tail, data, part);
    data += part;
    n -= part;
    size_ += part;
    tail = (tail + part) % capacity_;
  }
}

size_t RingBuffer::pop(std::span<std::byte> out) {
  size_t n = std::min(out.size(), size_);
  size_t copied = 0;
  while (copied < n) {
    const std::span<const std::byte> part = front();
    const size_t k = std::min(n - copied, part.size());
    std::memcpy(out.data() + copied, part.data(), k);
    copied += k;
    consume(k);
  }
  return n;
}

std::span<const std::byte> RingBuffer::front() const {
  if (size_ == 0) return {};
  return {buf_.get() + head_, std::min(size_, capacity_ - head_)};
}

void RingBuffer::consume(size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  if (size_ == 0) head_ = 0;
}

void RingBuffer::releaseIfEmpty() {
  if (size_ == 0) buf_.reset();
}

ChannelState::ChannelState(ChannelKind k, size_t bufferSize)
    : kind(k), in{Input(bufferSize), Input(k == ChannelKind::session ? bufferSize : 1)} {}

// Operations that take several turns of the I/O loop (a request and its reply).

struct Connection::Op {
  virtual ~Op() = default;
  // I/O thread: moves the operation on; true once it has called finish().
  virtual bool step(Connection& c) = 0;
  // I/O thread: the caller stopped waiting before the answer came; undo what the answer made.
  virtual void discard(Connection&) {}
  // Operations with the same key run one after the other: libssh tracks one pending global
  // request per session and one pending request per channel.
  const void* key = nullptr;

  // Guarded by the connection's mutex.
  bool finished = false;
  bool abandoned = false;
  Error err;
  std::condition_variable cv;

  // Records the outcome; true when nobody waits for it any more.
  bool finish(Connection& c, Error e) {
    std::lock_guard lock(c.mu_);
    finished = true;
    err = std::move(e);
    cv.notify_all();
    return abandoned;
  }
};

namespace {
const char kGlobalKey = 0;
}

struct Connection::GlobalOp : Connection::Op {
  GlobalOp() { key = &kGlobalKey; }
};

struct Connection::ListenOp final : Connection::GlobalOp {
  std::string address;
  uint16_t port = 0;
  std::shared_ptr<ListenerState> result;
  bool step(Connection& c) override;
  void discard(Connection& c) override;
};

struct Connection::CancelForwardOp final : Connection::GlobalOp {
  std::string address;
  uint16_t port = 0;
  bool step(Connection& c) override;
};

struct Connection::OpenSessionOp final : Connection::Op {
  ssh_channel ch = nullptr;
  std::shared_ptr<ChannelState> result;
  bool step(Connection& c) override;
  void discard(Connection& c) override;
};

struct Connection::ChannelRequestOp final : Connection::Op {
  std::shared_ptr<ChannelState> channel;
  std::string name;  // for error texts
  std::function<int(ssh_channel)> send;
  bool step(Connection& c) override;
};

// Caller side

Connection::Connection(std::string addr, DialConfig config)
    : addr_(std::move(addr)), config_(std::move(config)), sock_(SocketHandle(-1)) {}

Connection::~Connection() = default;

void Connection::post(std::function<void()> command) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    commands_.push_back(std::move(command));
  }
  waker_.wake();
}

Error Connection::brokenLocked() const {
  if (finished_) return failure_ ? failure_ : errClosed();
  if (closing_) return errClosed();
  return {};
}

Error Connection::dial(const ContextPtr& ctx) {
  if (Error e = waker_.open()) return Error::wrap("ssh dial " + addr_ + ": %w", e);
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  std::thread([self = shared_from_this()] { self->run(); }).detach();

  auto sub = notifyOnCancel(ctx, mu_, stateCv_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (dialed_) return dialErr_;
    if (ctx) {
      if (Error e = ctx->err()) {
        // The I/O thread notices at its next wait and ends by itself.
        closing_ = true;
        lock.unlock();
        waker_.wake();
        return e;
      }
    }
    waitOn(stateCv_, lock, ctx);
  }
}

void Connection::close() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || finished_) return;
    closing_ = true;
  }
  waker_.wake();
  std::unique_lock lock(mu_);
  stateCv_.wait(lock, [this] { return finished_; });
}

Error Connection::waitEnd(const ContextPtr& ctx) {
  auto sub = notifyOnCancel(ctx, mu_, stateCv_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (finished_) return failure_ ? failure_ : errClosed();
    if (ctx) {
      if (Error e = ctx->err()) return e;
    }
    waitOn(stateCv_, lock, ctx);
  }
}

Error Connection::runOp(const std::shared_ptr<Op>& op, const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (Error e = brokenLocked()) return e;
    pendingOps_.push_back(op);
  }
  waker_.wake();
  auto sub = notifyOnCancel(ctx, mu_, op->cv);
  std::unique_lock lock(mu_);
  for (;;) {
    if (op->finished) return op->err;
    if (ctx) {
      if (Error e = ctx->err()) {
        op->abandoned = true;
        return e;
      }
    }
    waitOn(op->cv, lock, ctx);
  }
}

Result<std::shared_ptr<ListenerState>> Connection::listen(const std::string& address, uint16_t port,
                                                          const ContextPtr& ctx) {
  auto op = std::make_shared<ListenOp>();
  op->address = address;
  op->port = port;
  if (Error e = runOp(op, ctx)) return e;
  return op->result;
}

void Connection::closeListener(const std::shared_ptr<ListenerState>& listener) {
  std::vector<std::shared_ptr<ChannelState>> unaccepted;
  {
    std::lock_guard lock(mu_);
    if (listener->closed) return;
    listener->closed = true;
    unaccepted.assign(listener->ready.begin(), listener->ready.end());
    listener->ready.clear();
    listener->cv.notify_all();
  }
  for (auto& c : unaccepted) closeChannel(c);
  post([this, listener] {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    auto op = std::make_shared<CancelForwardOp>();
    op->address = listener->address;
    op->port = listener->port;
    ops_.push_back(op);
  });
}

Result<std::shared_ptr<ChannelState>> Connection::accept(
    const std::shared_ptr<ListenerState>& listener, const ContextPtr& ctx) {
  auto sub = notifyOnCancel(ctx, mu_, listener->cv);
  std::unique_lock lock(mu_);
  for (;;) {
    if (listener->closed) return errClosed();
    // Channels still queued when the connection ended went with it (finishLocked closed them).
    if (listener->failure) return listener->failure;
    if (!listener->ready.empty()) {
      auto c = std::move(listener->ready.front());
      listener->ready.pop_front();
      return c;
    }
    if (ctx) {
      if (Error e = ctx->err()) return e;
    }
    waitOn(listener->cv, lock, ctx);
  }
}

Result<std::shared_ptr<ChannelState>> Connection::openSession(const ContextPtr& ctx) {
  auto op = std::make_shared<OpenSessionOp>();
  op->key = op.get();
  if (Error e = runOp(op, ctx)) return e;
  return op->result;
}

Error Connection::requestPty(const std::shared_ptr<ChannelState>& channel, const PtyRequest& pty,
                             const ContextPtr& ctx) {
  auto op = std::make_shared<ChannelRequestOp>();
  op->key = channel.get();
  op->channel = channel;
  op->name = "pty-req";
  op->send = [pty](ssh_channel ch) {
    // An encoded mode list holding only the end marker: no terminal modes.
    static const unsigned char kNoModes[] = {0};
    return tessavo_channel_request_pty(ch, pty.term.c_str(), pty.cols, pty.rows, pty.widthPx,
                                       pty.heightPx, kNoModes, sizeof kNoModes);
  };
  return runOp(op, ctx);
}

Error Connection::requestShell(const std::shared_ptr<ChannelState>& channel,
                               const ContextPtr& ctx) {
  auto op = std::make_shared<ChannelRequestOp>();
  op->key = channel.get();
  op->channel = channel;
  op->name = "shell";
  op->send = [](ssh_channel ch) { return ssh_channel_request_shell(ch); };
  return runOp(op, ctx);
}

ReadResult Connection::read(ChannelState& c, int stream, std::span<std::byte> buf,
                            const ContextPtr& ctx) {
  auto& in = c.in[stream];
  auto sub = notifyOnCancel(ctx, mu_, c.cv);
  std::unique_lock lock(mu_);
  for (;;) {
    if (in.readerClosed || c.closeRequested) return {0, errClosed()};
    if (in.buf.size() > 0 && !buf.empty()) {
      const size_t n = in.buf.pop(buf);
      const bool pull = in.inLibssh > 0;
      lock.unlock();
      if (pull) waker_.wake();  // room was made: the I/O thread takes more from libssh
      return {n, {}};
    }
    if (in.inLibssh == 0) {
      if (c.remoteEof) return {0, errEndOfStream()};
      if (c.failure) return {0, c.failure};
    }
    if (buf.empty()) return {0, {}};
    if (ctx) {
      if (Error e = ctx->err()) return {0, e};
    }
    waitOn(c.cv, lock, ctx);
  }
}

Error Connection::write(ChannelState& c, std::span<const std::byte> data, const ContextPtr& ctx) {
  if (data.empty()) return {};
  auto sub = notifyOnCancel(ctx, mu_, c.cv);
  std::unique_lock lock(mu_);
  for (;;) {
    if (c.closeRequested) return errClosed();
    if (c.failure) return c.failure;
    if (c.remoteClosed) return errRemoteClosed();
    if (c.eofRequested) return Error::make("write after the end of input");
    if (ctx) {
      if (Error e = ctx->err()) return e;
    }
    if (c.unsent < kSendBuffer) {
      const size_t n = std::min(kSendBuffer - c.unsent, data.size());
      // The I/O thread looks at the queue after every wake-up; one wake per batch is enough.
      const bool wake = c.queued.empty();
      c.queued.insert(c.queued.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      c.unsent += n;
      data = data.subspan(n);
      if (wake) {
        lock.unlock();
        waker_.wake();
        if (data.empty()) return {};
        lock.lock();
      } else if (data.empty()) {
        return {};
      }
      continue;
    }
    waitOn(c.cv, lock, ctx);
  }
}

Error Connection::closeInput(const std::shared_ptr<ChannelState>& c) {
  {
    std::lock_guard lock(mu_);
    if (c->closeRequested) return errClosed();
    if (c->failure) return c->failure;
    c->eofRequested = true;
  }
  waker_.wake();
  return {};
}

void Connection::closeReader(ChannelState& c, int stream) {
  std::lock_guard lock(mu_);
  c.in[stream].readerClosed = true;
  c.in[stream].buf.clear();
  c.cv.notify_all();
}

void Connection::closeChannel(const std::shared_ptr<ChannelState>& c) {
  {
    std::lock_guard lock(mu_);
    if (c->closeRequested) return;
    c->closeRequested = true;
    for (auto& in : c->in) in.buf.clear();
    c->cv.notify_all();
  }
  // Run in order with the other commands, so closes reach the wire in the order they were made.
  // Bytes still queued go out first; pumpChannel() closes the channel once they have.
  post([this, c] {
    bool drained;
    {
      std::lock_guard lock(mu_);
      drained = c->unsent == 0;
    }
    if (drained) releaseChannel(*c);
  });
}

// I/O thread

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
  timeoutMs = static_cast<int>(std::clamp<long long>(left, 1, 1 << 30));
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
  result->port = port != 0 ? port : static_cast<uint16_t>(bound);
  c.listeners_.push_back(result);
  // Forwarded channels that raced ahead of the reply; any others name no forward of ours.
  for (auto& [channelPort, channel] : c.unclaimed_) {
    if (channelPort == result->port) {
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

bool Connection::ChannelRequestOp::step(Connection& c) {
  Error gone;
  {
    std::lock_guard lock(c.mu_);
    if (channel->closeRequested || channel->ch == nullptr) {
      gone = errClosed();
    } else if (channel->failure) {
      gone = channel->failure;
    }
  }
  if (gone) {
    finish(c, Error::wrap(name + ": %w", gone));
    return true;
  }
  const int rc = send(channel->ch);
  if (rc == SSH_AGAIN) return false;
  if (rc == SSH_OK) {
    finish(c, {});
    return true;
  }
  Error e = ssh_get_error_code(c.session_) == SSH_REQUEST_DENIED ? errRefused() : c.sshError(name);
  finish(c, Error::wrap(name + ": %w", e));
  return true;
}

void Connection::adoptChannel(const std::shared_ptr<ChannelState>& c, ssh_channel ch) {
  c->ch = ch;
  c->owner = this;
  ssh_callbacks_init(&c->callbacks);
  c->callbacks.userdata = c.get();
  c->callbacks.channel_data_function = &Connection::onData;
  c->callbacks.channel_eof_function = &Connection::onEof;
  c->callbacks.channel_close_function = &Connection::onClose;
  ssh_set_channel_callbacks(ch, &c->callbacks);
  channels_.push_back(c);
}

void Connection::releaseChannel(ChannelState& c) {
  if (c.ch == nullptr) return;
  if (c.join) {
    if (auto done = endJoin(c)) done();
  }
  ssh_remove_channel_callbacks(c.ch, &c.callbacks);
  // Sends EOF and CLOSE when not yet sent; libssh frees the channel once the server's CLOSE is
  // in too.
  ssh_channel_free(c.ch);
  c.ch = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!c.failure) c.failure = errClosed();
    dropOutputLocked(c);
    c.cv.notify_all();
  }
  channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                 [&](const auto& p) { return p.get() == &c; }),
                  channels_.end());
}

// Queued bytes that will never go out, like those in a socket's buffer when the connection dies.
void Connection::dropOutputLocked(ChannelState& c) {
  c.queued.clear();
  c.sending.clear();
  c.sendingDone = 0;
  c.unsent = 0;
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

void Connection::pumpChannel(const std::shared_ptr<ChannelState>& c) {
  if (c->ch == nullptr) return;
  if (c->join) {
    // What the last read from the socket left over goes first: the socket is read again only
    // once it is all out, and pumpJoin decides whether to watch for that now.
    pushOutput(*c);
    pumpJoin(*c);
  } else {
    pullInput(*c);
  }
  const bool ok = pushOutput(*c);
  bool release;
  {
    std::lock_guard lock(mu_);
    release = c->closeRequested && c->unsent == 0;
  }
  if (release) {
    releaseChannel(*c);
    return;
  }
  if (!ok) return;
  bool sendEof = false;
  bool sendClose = false;
  {
    std::lock_guard lock(mu_);
    sendEof = c->eofRequested && !c->eofSent && c->unsent == 0 && !c->closeSent;
    // The server closed and everything it sent is out of libssh: answer with our CLOSE.
    sendClose =
        c->remoteClosed && !c->closeSent && c->in[0].inLibssh == 0 && c->in[1].inLibssh == 0;
    if (sendEof) c->eofSent = true;
    if (sendClose) c->closeSent = true;
  }
  if (sendEof && ssh_channel_send_eof(c->ch) == SSH_ERROR) {
    std::lock_guard lock(mu_);
    if (!c->failure) c->failure = sshError("send end of input");
    c->cv.notify_all();
  }
  if (sendClose) ssh_channel_close(c->ch);
}

void Connection::pullInput(ChannelState& c) {
  const int streams = c.kind == ChannelKind::session ? 2 : 1;
  // Taking one stream can let the other be taken again: go round until neither moves.
  for (bool moved = true; moved;) {
    moved = false;
    for (int s = 0; s < streams; ++s) {
      size_t want = 0;
      {
        std::lock_guard lock(mu_);
        auto& in = c.in[s];
        if (c.closeRequested || c.closeSent || in.inLibssh == 0 || in.buf.room() == 0) continue;
        if (!mayTake(c, s)) continue;
        want = std::min<size_t>({in.buf.room(), in.inLibssh, kChunk});
      }
      const int n =
          ssh_channel_read_nonblocking(c.ch, scratch_.data(), static_cast<uint32_t>(want), s);
      std::lock_guard lock(mu_);
      auto& in = c.in[s];
      if (n < 0) {
        if (!c.failure) c.failure = sshError("read");
        in.inLibssh = 0;
        c.cv.notify_all();
        return;
      }
      if (n == 0) {
        in.inLibssh = 0;  // libssh has nothing after all
        continue;
      }
      in.buf.push(scratch_.data(), static_cast<size_t>(n));
      in.inLibssh -= std::min<uint32_t>(in.inLibssh, static_cast<uint32_t>(n));
      c.cv.notify_all();
      moved = true;
    }
  }
}

bool Connection::pushOutput(ChannelState& c) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (c.unsent == 0) {
        // Most forwarded connections sit idle most of the time: an idle one holds no buffers.
        if (c.sending.capacity() != 0) std::vector<std::byte>().swap(c.sending);
        if (c.queued.capacity() != 0) std::vector<std::byte>().swap(c.queued);
        c.sendingDone = 0;
        return true;
      }
      if (c.failure || c.remoteClosed) {
        dropOutputLocked(c);
        c.cv.notify_all();
        return true;
      }
      if (c.sendingDone == c.sending.size()) {
        // The emptied buffer keeps its capacity for the next batch of writes.
        c.sending.clear();
        c.sendingDone = 0;
        std::swap(c.sending, c.queued);
      }
    }
    // Only what the peer's window takes, and nothing while libssh still has unsent output: the
    // socket is full, and queueing more there would only grow libssh's buffer.
    const uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0 || (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) return true;
    const size_t n =
        std::min<size_t>({static_cast<size_t>(window), c.sending.size() - c.sendingDone, kChunk});
    const int rc =
        ssh_channel_write(c.ch, c.sending.data() + c.sendingDone, static_cast<uint32_t>(n));
    std::lock_guard lock(mu_);
    if (rc < 0) {
      if (!c.failure) c.failure = sshError("write");
      dropOutputLocked(c);
      c.cv.notify_all();
      return false;
    }
    if (rc == 0) return true;
    const bool writersWait = c.unsent >= kSendBuffer;
    c.sendingDone += static_cast<size_t>(rc);
    c.unsent -= static_cast<size_t>(rc);
    if (writersWait) c.cv.notify_all();
  }
}

// libssh callbacks: they run on the I/O thread, inside libssh's packet handling.

int Connection::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                       void* user) {
  auto& c = *static_cast<ChannelState*>(user);
  const int s = isStderr != 0 ? 1 : 0;
  if (c.join && s == 0) return c.owner->joinedData(c, static_cast<const std::byte*>(data), len);
  std::lock_guard lock(c.owner->mu_);
  auto& in = c.in[s];
  // Extended data has no reader on a forwarded connection, and a closed reader takes nothing.
  if ((c.kind == ChannelKind::forwarded && s == 1) || in.readerClosed || c.closeRequested) {
    in.inLibssh = 0;
    return static_cast<int>(len);
  }
  in.inLibssh = len;
  if (!mayTake(c, s)) return 0;
  const size_t n = std::min<size_t>(len, in.buf.room());
  in.buf.push(static_cast<const std::byte*>(data), n);
  in.inLibssh = len - static_cast<uint32_t>(n);
  if (n > 0) c.cv.notify_all();
  return static_cast<int>(n);
}

void Connection::onEof(ssh_session, ssh_channel, void* user) {
  auto& c = *static_cast<ChannelState*>(user);
  std::lock_guard lock(c.owner->mu_);
  c.remoteEof = true;
  c.cv.notify_all();
}

void Connection::onClose(ssh_session, ssh_channel, void* user) {
  auto& c = *static_cast<ChannelState*>(user);
  std::lock_guard lock(c.owner->mu_);
  c.remoteEof = true;
  c.remoteClosed = true;
  // Queued bytes are dropped by pushOutput(): this can run inside its ssh_channel_write().
  c.cv.notify_all();
}

int Connection::onMessage(ssh_session, ssh_message msg, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
      ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
    return self.acceptForwarded(msg);
  }
  // Anything else the server asks for (channel requests on our channels included) is refused;
  // libssh answers with a failure when the request wants a reply.
  return 1;
}

int Connection::acceptForwarded(ssh_message msg) {
  const auto port = static_cast<uint16_t>(ssh_message_channel_request_open_destination_port(msg));
  std::shared_ptr<ListenerState> listener;
  bool listenPending = false;
  {
    std::lock_guard lock(mu_);
    for (auto& l : listeners_) {
      if (l->port == port && !l->closed) listener = l;
    }
    if (listener && listener->ready.size() >= kMaxUnaccepted) return 1;
  }
  if (!listener) {
    for (auto& op : ops_) {
      if (dynamic_cast<ListenOp*>(op.get()) != nullptr) listenPending = true;
    }
    if (!listenPending || unclaimed_.size() >= kMaxUnaccepted) return 1;
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (ch == nullptr) return 0;
  auto c = std::make_shared<ChannelState>(ChannelKind::forwarded, kStreamBuffer);
  adoptChannel(c, ch);
  if (!listener) {
    unclaimed_.emplace_back(port, c);
    return 0;
  }
  {
    std::lock_guard lock(mu_);
    if (!listener->closed) {
      listener->ready.push_back(c);
      listener->cv.notify_all();
      return 0;
    }
  }
  closeChannel(c);  // the listener closed meanwhile
  return 0;
}

Error Connection::sshError(const std::string& what) const {
  const char* text = session_ != nullptr ? ssh_get_error(session_) : nullptr;
  if (text == nullptr || *text == '\0') return Error::make(what + " failed");
  return Error::make(what + ": " + text);
}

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
    for (auto& c : channels_) {
      if (c->ch != nullptr) ssh_remove_channel_callbacks(c->ch, &c->callbacks);
      c->ch = nullptr;
    }
    for (auto& u : unclaimed_) {
      if (u.second->ch != nullptr) ssh_remove_channel_callbacks(u.second->ch, &u.second->callbacks);
      u.second->ch = nullptr;
    }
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
    if (!socketOpen) sock_ = SocketHandle(-1);
  }
  const SocketHandle sock = std::exchange(sock_, SocketHandle(-1));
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
  if (sock != SocketHandle(-1)) {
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
  commands_.clear();
  auto failChannel = [&](ChannelState& c) {
    if (!c.failure) c.failure = end;
    // What libssh still held went with the session.
    for (auto& in : c.in) in.inLibssh = 0;
    dropOutputLocked(c);
    c.cv.notify_all();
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
