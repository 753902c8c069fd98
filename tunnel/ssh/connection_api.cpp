// The calls of the callers' threads: each hands work to the I/O thread (a posted command, an
// operation, a wake-up after changing shared state) and waits on a condition variable for the
// answer, the caller's context, or the connection's end.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "tunnel/ssh/connection_ops.h"

namespace tessavo::ssh::detail {
namespace {

// Registers a cancel callback that takes mu before notifying cv, so the notify cannot fall between
// a waiter's check of ctx->err() and its wait. The caller keeps the returned subscription alive
// across its wait loop; a null ctx gives an empty subscription.
Context::Subscription notifyOnCancel(const ContextPtr& ctx, std::mutex& mu,
                                     std::condition_variable& cv) {
  if (!ctx) return {};
  return ctx->onCancel([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

// Waits until notified or until ctx's deadline. Every caller loops and checks its state and
// ctx->err() again, so a deadline or spurious wake-up only leads to another check.
void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            const ContextPtr& ctx) {
  if (ctx && ctx->deadline()) {
    cv.wait_until(lock, *ctx->deadline());
  } else {
    cv.wait(lock);
  }
}

// Built once on first use and never freed, so the returned reference stays valid for the whole
// process.
const Error& errRemoteClosed() {
  static const Error& e = *new Error(Error::make("channel closed by the server"));
  return e;
}

}  // namespace

Connection::Connection(std::string addr, DialConfig config)
    : addr_(std::move(addr)),
      config_(std::move(config)),
      sock_(kNoSocket),
      window_(config_.window) {}

Connection::~Connection() = default;

// Once finished_ is set the command is dropped without running, because no I/O thread is left to
// take it.
void Connection::post(std::function<void()> command) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    commands_.push_back(std::move(command));
  }
  waker_.wake();
}

// Caller holds mu_. A finished connection reports why it ended, or errClosed() when no reason was
// recorded; one that is only closing reports errClosed().
Error Connection::brokenLocked() const {
  if (finished_) return failure_ ? failure_ : errClosed();
  if (closing_) return errClosed();
  return {};
}

// The waker is opened before the thread starts, because serve() registers its read handle and
// callers wake it. The thread owns a shared_ptr, so the Connection outlives a dial() that returns
// early on ctx.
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

// Returns at once if no thread was started or it already finished; otherwise it blocks, with no
// timeout, until teardown sets finished_.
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

// The op is queued only while the connection is neither closing nor finished; runCommands() moves
// it from pendingOps_ to ops_. If ctx ends first the op is only marked abandoned and keeps
// stepping; stepOps() then calls discard() so a result nobody will receive is given back.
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

// A second call returns at once. Queued but unaccepted channels are closed outside the lock, since
// closeChannel() takes mu_ itself. The posted command queues the cancel straight onto ops_ with no
// waiter, so nobody blocks on its reply.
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

// The checks run in order: a closed listener wins over the connection's failure, and a failure
// wins over channels still queued.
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
  if (Error e = runOp(op, ctx)) return e;
  return op->result;
}

Error Connection::requestPty(const std::shared_ptr<ChannelState>& channel, const PtyRequest& pty,
                             const ContextPtr& ctx) {
  // Captures pty by value: if the caller gives up, the op keeps being stepped on later turns after
  // the caller's PtyRequest may be gone.
  auto send = [pty](ssh_channel ch) {
    // An encoded mode list holding only the end marker: no terminal modes.
    static const unsigned char kNoModes[] = {0};
    return tessavo_channel_request_pty(ch, pty.term.c_str(), pty.cols, pty.rows, pty.widthPx,
                                       pty.heightPx, kNoModes, sizeof kNoModes);
  };
  return runOp(std::make_shared<ChannelRequestOp>(channel, "pty-req", send), ctx);
}

Error Connection::requestShell(const std::shared_ptr<ChannelState>& channel,
                               const ContextPtr& ctx) {
  auto send = [](ssh_channel ch) { return ssh_channel_request_shell(ch); };
  return runOp(std::make_shared<ChannelRequestOp>(channel, "shell", send), ctx);
}

// Buffered bytes are returned before end of stream or failure is reported. Those are reported only
// once inLibssh is 0, so nothing is still waiting in libssh. An empty buf returns 0 with no error
// only when the stream is neither closed, ended nor failed.
ReadResult Connection::read(ChannelState& channel, StreamId stream, std::span<std::byte> buf,
                            const ContextPtr& ctx) {
  auto& c = channel.shared;
  auto& in = c.in(stream);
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

// Copies as much as the send buffer has room for and waits on c.cv for the rest. For example, with
// kSendBuffer - 100 bytes unsent and a 300-byte write, 100 bytes are queued now and the call waits
// until unsent falls before it queues the other 200.
Error Connection::write(ChannelState& channel, std::span<const std::byte> data,
                        const ContextPtr& ctx) {
  if (data.empty()) return {};
  auto& c = channel.shared;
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
        // Returns without taking the lock again when everything was queued.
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

// Only marks the request; the I/O thread sends the EOF. Later writes fail with "write after the
// end of input".
Error Connection::closeInput(const std::shared_ptr<ChannelState>& channel) {
  {
    std::lock_guard lock(mu_);
    auto& c = channel->shared;
    if (c.closeRequested) return errClosed();
    if (c.failure) return c.failure;
    c.eofRequested = true;
  }
  waker_.wake();
  return {};
}

// Drops what was buffered for this stream; later reads on it return errClosed(). The I/O thread is
// not woken.
void Connection::closeReader(ChannelState& channel, StreamId stream) {
  std::lock_guard lock(mu_);
  auto& c = channel.shared;
  c.in(stream).readerClosed = true;
  c.in(stream).buf.clear();
  c.cv.notify_all();
}

// A second call returns at once. Input buffers are cleared and waiters woken, so blocked reads and
// writes return errClosed().
void Connection::closeChannel(const std::shared_ptr<ChannelState>& c) {
  {
    std::lock_guard lock(mu_);
    auto& shared = c->shared;
    if (shared.closeRequested) return;
    shared.closeRequested = true;
    for (auto& in : shared.inputs) in.buf.clear();
    shared.cv.notify_all();
  }
  // Run in order with the other commands, so closes reach the wire in the order they were made.
  // Bytes still queued go out first; pumpChannel() closes the channel once they have.
  post([this, c] {
    // unsent is read under mu_ because writers change it from their own threads.
    bool drained;
    {
      std::lock_guard lock(mu_);
      drained = c->shared.unsent == 0;
    }
    if (drained) releaseChannel(*c);
  });
}

}  // namespace tessavo::ssh::detail
