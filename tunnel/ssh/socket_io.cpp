/*
 * Wraps the platform socket calls so that callers get one SocketIo result: bytes moved,
 * would-block, end of stream or failure. A span longer than kMaxCall moves only in part.
 */
#include "tunnel/ssh/socket_io.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace tessavo::ssh::detail {
namespace {

// One call moves at most this much, so the length fits every platform's int.
constexpr size_t kMaxCall = size_t{1} << 30;

#ifdef _WIN32
bool wouldBlockError() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
#else
bool wouldBlockError() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
#endif

}  // namespace

bool makeNonBlocking(SocketHandle sock) {
#ifdef _WIN32
  u_long on = 1;
  return ioctlsocket(sock, FIONBIO, &on) == 0;
#else
  const int flags = fcntl(sock, F_GETFL);
  // Adds O_NONBLOCK to the flags already set; a failed F_GETFL returns -1 and stops here.
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

SocketIo sendSome(SocketHandle sock, std::span<const std::byte> data) {
  const size_t want = std::min(data.size(), kMaxCall);
  for (;;) {
#ifdef _WIN32
    const int n =
        ::send(sock, reinterpret_cast<const char*>(data.data()), static_cast<int>(want), 0);
#else
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(sock, data.data(), want, MSG_NOSIGNAL);
    // A call interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n >= 0) return {SocketIo::done, static_cast<size_t>(n)};
    // A non-blocking socket with a full buffer reports would-block; any other error is a failure.
    return {wouldBlockError() ? SocketIo::wouldBlock : SocketIo::failed, 0};
  }
}

SocketIo receiveSome(SocketHandle sock, std::span<std::byte> buf) {
  const size_t want = std::min(buf.size(), kMaxCall);
  for (;;) {
#ifdef _WIN32
    const int n = ::recv(sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(want), 0);
#else
    const ssize_t n = ::recv(sock, buf.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n > 0) return {SocketIo::done, static_cast<size_t>(n)};
    // recv gives 0 at the peer's orderly end of stream.
    if (n == 0) return {SocketIo::ended, 0};
    return {wouldBlockError() ? SocketIo::wouldBlock : SocketIo::failed, 0};
  }
}

bool shutdownSend(SocketHandle sock) {
#ifdef _WIN32
  return ::shutdown(sock, SD_SEND) == 0;
#else
  return ::shutdown(sock, SHUT_WR) == 0;
#endif
}

}  // namespace tessavo::ssh::detail
