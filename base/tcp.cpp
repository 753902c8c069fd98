/*
 * Wraps an owned socket as a blocking TcpStream. read and write call receiveSome and sendSome
 * directly, and each call subscribes to the context's cancellation with a shutdown in both
 * directions, which ends a blocked recv or send. close() sets closed_ and shuts down the same way,
 * so the failures that follow are reported as errClosed. dialTcp connects within a deadline and
 * then switches the socket to blocking mode. tcpStreamFromSocket adopts an already connected
 * socket and turns Nagle off.
 */
#include "base/tcp.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace tessavo {
namespace {

class SocketStream final : public TcpStream {
 public:
  explicit SocketStream(Socket s) : sock_(std::move(s)) {}
  ~SocketStream() override { close(); }

  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    // A context ending shuts the socket down, which ends the blocked recv.
    Context::Subscription sub;
    if (ctx) sub = ctx->onCancel([this] { shutdownBoth(sock_.get()); });
    const SocketIo r = receiveSome(sock_.get(), buf);
    if (r.state == SocketIo::done) return {r.n, {}};
    if (ctx) {
      // A context error comes first, since a cancelled context's shutdown is what ended the call.
      if (Error e = ctx->err()) return {0, e};
    }
    // After close(), its shutdown makes recv end or fail, and that is reported as errClosed
    // instead.
    if (r.state == SocketIo::ended) return {0, closed_ ? errClosed() : errEndOfStream()};
    return {0, closed_ ? errClosed() : Error::make("read: " + socketErrorText(r.code))};
  }

  Error write(std::span<const std::byte> data, const ContextPtr& ctx) override {
    Context::Subscription sub;
    if (ctx) sub = ctx->onCancel([this] { shutdownBoth(sock_.get()); });
    while (!data.empty()) {
      const SocketIo r = sendSome(sock_.get(), data);
      if (r.state != SocketIo::done) {
        if (ctx) {
          if (Error e = ctx->err()) return e;
        }
        return closed_ ? errClosed() : Error::make("write: " + socketErrorText(r.code));
      }
      // A partial send moves the span on; the loop ends once every byte is sent.
      data = data.subspan(r.n);
    }
    return {};
  }

  void close() override {
    closed_ = true;
    shutdownBoth(sock_.get());
  }

  Error closeWrite() override {
    return shutdownSend(sock_.get())
               ? Error()
               : Error::make("shutdown: " + socketErrorText(lastSocketError()));
  }

  std::intptr_t nativeSocket() const override { return static_cast<std::intptr_t>(sock_.get()); }

 private:
  // The socket is closed only by the destructor, so a shutdown from another thread can never
  // hit a descriptor number that was reused meanwhile.
  const Socket sock_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<TcpStream> tcpStreamFromSocket(std::intptr_t sock) {
  setNoDelay(static_cast<SocketHandle>(sock));
  return std::make_unique<SocketStream>(Socket(static_cast<SocketHandle>(sock)));
}

Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, uint16_t port,
                                           Clock::duration timeout) {
  auto sock = connectTcp(host, port, Clock::now() + timeout);
  if (!sock.ok()) return Error::wrap("dial: %w", sock.err);
  makeBlocking(sock.value.get());
  return std::unique_ptr<TcpStream>(std::make_unique<SocketStream>(std::move(sock.value)));
}

}  // namespace tessavo
