#include "base/tcp.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessavo {
namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kNoSock = INVALID_SOCKET;
int lastError() {
  return WSAGetLastError();
}
void closeSock(Sock s) {
  closesocket(s);
}
constexpr int kSendFlags = 0;
std::string errorText(int code) {
  return "socket error " + std::to_string(code);
}
#else
using Sock = int;
constexpr Sock kNoSock = -1;
int lastError() {
  return errno;
}
void closeSock(Sock s) {
  ::close(s);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
std::string errorText(int code) {
  return std::strerror(code);
}
#endif

bool interrupted(int code) {
#ifdef _WIN32
  return code == WSAEINTR;
#else
  return code == EINTR;
#endif
}

void setNoDelay(Sock s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setBlocking(Sock s, bool blocking) {
#ifdef _WIN32
  u_long mode = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &mode);
#else
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
#endif
}

// Waits for a non-blocking connect to finish. Returns 0 or the socket error.
int awaitConnect(Sock s, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return -1;
#ifdef _WIN32
    WSAPOLLFD p{s, POLLOUT, 0};
    int r = WSAPoll(&p, 1, static_cast<int>(left.count()));
#else
    pollfd p{s, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
#endif
    if (r < 0) {
      if (interrupted(lastError())) continue;
      return lastError();
    }
    if (r == 0) continue;  // loop re-checks the time
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err;
  }
}

class SocketStream final : public TcpStream {
 public:
  explicit SocketStream(Sock s) : sock_(s) {}
  ~SocketStream() override {
    close();
    closeSock(sock_);
  }

  ReadResult read(std::span<std::byte> buf, const ContextPtr& ctx) override {
    // A context ending shuts the socket down, which ends the blocked recv.
    Context::Subscription sub;
    if (ctx) sub = ctx->onCancel([this] { shutdownBoth(); });
    for (;;) {
      const auto want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
      const auto n = ::recv(sock_, reinterpret_cast<char*>(buf.data()), want, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (ctx) {
        if (Error e = ctx->err()) return {0, e};
      }
      if (n == 0) return {0, closed_ ? errClosed() : errEndOfStream()};
      const int code = lastError();
      if (interrupted(code)) continue;
      return {0, closed_ ? errClosed() : Error::make("read: " + errorText(code))};
    }
  }

  Error write(std::span<const std::byte> data, const ContextPtr& ctx) override {
    Context::Subscription sub;
    if (ctx) sub = ctx->onCancel([this] { shutdownBoth(); });
    while (!data.empty()) {
      const auto want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      const auto n = ::send(sock_, reinterpret_cast<const char*>(data.data()), want, kSendFlags);
      if (n < 0) {
        const int code = lastError();
        if (interrupted(code)) continue;
        if (ctx) {
          if (Error e = ctx->err()) return e;
        }
        return closed_ ? errClosed() : Error::make("write: " + errorText(code));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  void close() override {
    closed_ = true;
    shutdownBoth();
  }

  Error closeWrite() override {
#ifdef _WIN32
    const bool ok = ::shutdown(sock_, SD_SEND) == 0;
#else
    const bool ok = ::shutdown(sock_, SHUT_WR) == 0;
#endif
    return ok ? Error() : Error::make("shutdown: " + errorText(lastError()));
  }

  std::intptr_t nativeSocket() const override {
    return static_cast<std::intptr_t>(sock_);
  }

 private:
  void shutdownBoth() {
#ifdef _WIN32
    ::shutdown(sock_, SD_BOTH);
#else
    ::shutdown(sock_, SHUT_RDWR);
#endif
  }

  // The descriptor is released only in the destructor, so a shutdown from another thread can
  // never hit a descriptor number that was reused meanwhile.
  const Sock sock_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void initSockets() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

std::unique_ptr<TcpStream> tcpStreamFromSocket(std::intptr_t sock) {
  setNoDelay(static_cast<Sock>(sock));
  return std::make_unique<SocketStream>(static_cast<Sock>(sock));
}

Result<std::unique_ptr<TcpStream>> dialTcp(const std::string& host, uint16_t port,
                                           Clock::duration timeout) {
  initSockets();
  const auto until = Clock::now() + timeout;
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::make("dial " + where + ": cannot resolve host (" + std::to_string(rc) + ")");
  }
  Error last = Error::make("dial " + where + ": no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Sock s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kNoSock) {
      last = Error::make("dial " + where + ": " + errorText(lastError()));
      continue;
    }
    setBlocking(s, false);
    int rc = ::connect(s, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    int code = 0;
    if (rc != 0) {
      code = lastError();
#ifdef _WIN32
      const bool pending = code == WSAEWOULDBLOCK;
#else
      const bool pending = code == EINPROGRESS;
#endif
      code = pending ? awaitConnect(s, until) : code;
    }
    if (code == 0) {
      setBlocking(s, true);
      freeaddrinfo(found);
      return tcpStreamFromSocket(static_cast<std::intptr_t>(s));
    }
    closeSock(s);
    last = Error::make("dial " + where + ": " +
                       (code == -1 ? std::string("connect timed out") : errorText(code)));
    if (Clock::now() >= until) break;
  }
  freeaddrinfo(found);
  return last;
}

}  // namespace tessavo
