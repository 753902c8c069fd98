// The public objects of the SSH layer: thin handles on a shared Connection, so that any of them
// may outlive the Client and be destroyed from any thread.
#include "tunnel/ssh/client.h"

#include "tunnel/ssh/connection.h"

namespace tessavo::ssh {

// The Error is built once, on the first call (static initialisation is thread-safe), and never
// destroyed, so the returned reference stays valid for the whole run, even during static
// destruction; callers test refusals with err.is(errRefused()).
const Error& errRefused() {
  static const Error& e = *new Error(Error::make("refused by the server"));
  return e;
}

namespace {

using detail::ChannelState;
using detail::Connection;
using detail::ListenerState;
using detail::StreamId;

// Holds shared ownership of both the Connection and the ChannelState, so every call still reaches
// them after the Client that made this stream is gone.
class ChannelStream final : public ForwardedStream {
 public:
  ChannelStream(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> channel)
      : conn_(std::move(conn)), channel_(std::move(channel)) {}
  // Destruction makes the same closeChannel call as close(), so closing explicitly and then
  // destroying reaches closeChannel twice.
  ~ChannelStream() override { close(); }

  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    return conn_->read(*channel_, StreamId::data, buf, ctx);
  }
  Error write(std::span<const std::byte> data, const ContextPtr& ctx) override {
    return conn_->write(*channel_, data, ctx);
  }
  void close() override { conn_->closeChannel(channel_); }
  // The channel's EOF, after every byte written before.
  Error closeWrite() override { return conn_->closeInput(channel_); }
  // Only the native socket handle crosses over; joinSocket returns false when the connection has
  // finished or is closing, or the channel is not a forwarded one, and then nothing is queued and
  // done is never called.
  bool join(TcpStream& local, std::function<void()> done) override {
    return conn_->joinSocket(channel_, static_cast<detail::SocketHandle>(local.nativeSocket()),
                             std::move(done));
  }

 private:
  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<ChannelState> channel_;
};

// One output stream of a session: channel data or extended data.
class SessionOutput final : public Stream {
 public:
  // A session builds two of these on one ChannelState, differing only in stream_. There is no
  // destructor, so dropping one does not stop its stream; only close() does.
  SessionOutput(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> channel,
                StreamId stream)
      : conn_(std::move(conn)), channel_(std::move(channel)), stream_(stream) {}

  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    return conn_->read(*channel_, stream_, buf, ctx);
  }
  // Always fails here, without reaching the connection.
  Error write(std::span<const std::byte>, const ContextPtr&) override {
    return Error::make("a session's output cannot be written");
  }
  // Stops reading this stream; the session stays open.
  void close() override { conn_->closeReader(*channel_, stream_); }

 private:
  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<ChannelState> channel_;
  const StreamId stream_;
};

class SshListener final : public Listener {
 public:
  SshListener(std::shared_ptr<Connection> conn, std::shared_ptr<ListenerState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  ~SshListener() override { close(); }

  uint16_t port() const override { return state_->port; }
  // A failed accept passes the connection's error on unchanged. A channel that is taken becomes a
  // ChannelStream sharing this listener's Connection, so it does not depend on the listener living
  // on.
  Result<std::unique_ptr<ForwardedStream>> accept(const ContextPtr& ctx) override {
    auto channel = conn_->accept(state_, ctx);
    if (!channel.ok()) return channel.err;
    return std::unique_ptr<ForwardedStream>(std::make_unique<ChannelStream>(conn_, channel.value));
  }
  void close() override { conn_->closeListener(state_); }

 private:
  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<ListenerState> state_;
};

class SshSession final : public Session {
 public:
  // The outputs are built from conn_ and channel_, not from the moved-from parameters. That works
  // only because those members are declared before stdout_ and stderr_; reordering the
  // declarations would hand the outputs empty pointers.
  SshSession(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> channel)
      : conn_(std::move(conn)),
        channel_(std::move(channel)),
        stdout_(std::make_shared<SessionOutput>(conn_, channel_, StreamId::data)),
        stderr_(std::make_shared<SessionOutput>(conn_, channel_, StreamId::extended)) {}
  // The output streams handed out keep the ChannelState alive after this, but the channel itself
  // is closed.
  ~SshSession() override { close(); }

  std::shared_ptr<Stream> stdoutStream() override { return stdout_; }
  std::shared_ptr<Stream> stderrStream() override { return stderr_; }
  Error requestPty(const PtyRequest& pty, const ContextPtr& ctx) override {
    return conn_->requestPty(channel_, pty, ctx);
  }
  Error shell(const ContextPtr& ctx) override { return conn_->requestShell(channel_, ctx); }
  Error closeInput() override { return conn_->closeInput(channel_); }
  void close() override { conn_->closeChannel(channel_); }

 private:
  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<ChannelState> channel_;
  const std::shared_ptr<Stream> stdout_;
  const std::shared_ptr<Stream> stderr_;
};

class SshClient final : public Client {
 public:
  explicit SshClient(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~SshClient() override { close(); }

  Result<std::unique_ptr<Listener>> listen(const std::string& bindAddr, uint16_t port,
                                           const ContextPtr& ctx) override {
    auto state = conn_->listen(bindAddr, port, ctx);
    if (!state.ok()) return state.err;
    return std::unique_ptr<Listener>(std::make_unique<SshListener>(conn_, state.value));
  }
  Result<std::unique_ptr<Session>> newSession(const ContextPtr& ctx) override {
    auto channel = conn_->openSession(ctx);
    if (!channel.ok()) return channel.err;
    return std::unique_ptr<Session>(std::make_unique<SshSession>(conn_, channel.value));
  }
  Error waitEnd(const ContextPtr& ctx) override { return conn_->waitEnd(ctx); }
  void close() override { conn_->close(); }

 private:
  const std::shared_ptr<Connection> conn_;
};

}  // namespace

// An already-ended context fails the dial before any Connection or socket exists. A Connection
// whose dial fails is dropped here, so only a dialled one is wrapped in a Client.
Result<std::unique_ptr<Client>> dial(const std::string& addr, const DialConfig& config,
                                     const ContextPtr& ctx) {
  if (ctx) {
    if (Error e = ctx->err()) return e;
  }
  auto conn = std::make_shared<Connection>(addr, config);
  if (Error e = conn->dial(ctx)) return e;
  return std::unique_ptr<Client>(std::make_unique<SshClient>(std::move(conn)));
}

}  // namespace tessavo::ssh
