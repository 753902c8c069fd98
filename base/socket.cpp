// What base/socket.h does the same way on every platform, over the calls of socket_posix.cpp and
// socket_windows.cpp.
#include "base/socket.h"

#include <chrono>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tessavo {
namespace {

// A connect outcome apart from 0 and from the positive socket error codes.
constexpr int kTimedOut = -1;

// Milliseconds left until `until`, rounded up so that a wait never ends before it.
long long msLeft(Clock::time_point until) {
  // Example: 0.3 ms left gives 1, not 0, which poll would take as no wait at all.
  return std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
}

Result<bool> pollWritable(SocketHandle sock, int timeoutMs) {
  SocketWait w{sock, POLLOUT};
  // A ready socket or a failed poll (-1) both read as true, so the caller then reads SO_ERROR;
  // only 0, the timeout, gives false.
  return pollSockets({&w, 1}, timeoutMs) != 0;
}

// Connects the non-blocking sock to one address: 0, kTimedOut, a socket error, or wait's error
// in *abandoned.
int connectOne(SocketHandle sock, const addrinfo& ai, Clock::time_point until,
               const ConnectWait& wait, Error* abandoned) {
  if (::connect(sock, ai.ai_addr, static_cast<socklen_t>(ai.ai_addrlen)) == 0) return 0;
  const int code = lastSocketError();
  // Any error other than a pending connect means this address failed at once.
  if (!isConnectPending(code)) return code;
  for (;;) {
    const long long left = msLeft(until);
    if (left <= 0) return kTimedOut;
    auto ready = wait(sock, static_cast<int>(left));
    if (!ready.ok()) {
      *abandoned = ready.err;
      return kTimedOut;
    }
    // A wait that ended without readiness loops to recompute the time left.
    if (!ready.value) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's outcome: 0 when it succeeded, otherwise the reason it failed.
    getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err;
  }
}

}  // namespace

Result<Socket> connectTcp(const std::string& host, uint16_t port, Clock::time_point until,
                          const ConnectWait& wait) {
  initSockets();
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::make("cannot resolve " + host + " (" + std::to_string(rc) + ")");
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  // An empty wait function falls back to polling the socket alone.
  const ConnectWait& waitFor = wait ? wait : ConnectWait(pollWritable);
  Error last = Error::make("no address for " + host);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto sock = openTcpSocket(ai->ai_family);
    if (!sock.ok()) {
      last = sock.err;
      continue;
    }
    makeNonBlocking(sock.value.get());
    Error abandoned;
    const int code = connectOne(sock.value.get(), *ai, until, waitFor, &abandoned);
    // An error from the wait function stops the whole connect, with no further addresses tried.
    if (abandoned) return abandoned;
    if (code == 0) return std::move(sock.value);
    // Each failure replaces the previous one, so only the last address tried is reported.
    last = Error::make("connect " + host + ":" + service + ": " +
                       (code == kTimedOut ? std::string("timed out") : socketErrorText(code)));
    // The remaining addresses are skipped once the time is used up.
    if (Clock::now() >= until) break;
  }
  return last;
}

void closeGracefully(SocketHandle sock, int timeoutMs) {
  // Owning the handle here closes the socket on every return path.
  const Socket owned(sock);
  shutdownSend(sock);
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::byte buf[4096];
  for (;;) {
    const long long left = msLeft(until);
    if (left <= 0) return;
    SocketWait w{sock, POLLIN};
    if (pollSockets({&w, 1}, static_cast<int>(left)) <= 0) return;
    const SocketIo got = receiveSome(sock, buf);
    // wouldBlock after a wake with nothing to read just polls again; data read here is dropped.
    if (got.state == SocketIo::ended || got.state == SocketIo::failed) return;
  }
}

}  // namespace tessavo
