// The POSIX side of base/socket.h.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/socket.h"

namespace tessavo {
namespace {

// One call moves at most this much, so the length fits every platform's int.
constexpr size_t kMaxCall = size_t{1} << 30;

// Reads the flags first so only O_NONBLOCK changes; either fcntl failing gives false.
bool setNonBlockingMode(int sock, bool on) {
  const int flags = fcntl(sock, F_GETFL);
  return flags >= 0 && fcntl(sock, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace

// POSIX sockets need no library start-up.
void initSockets() {}

void closeSocket(SocketHandle sock) {
  ::close(sock);
}

int lastSocketError() {
  return errno;
}

std::string socketErrorText(int code) {
  return std::strerror(code);
}

bool isWouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

bool isInterrupted(int code) {
  return code == EINTR;
}

bool isConnectPending(int code) {
  return code == EINPROGRESS;
}

Result<Socket> openTcpSocket(int family) {
  // SOCK_CLOEXEC sets close-on-exec at creation, leaving no moment in which a program started from
  // this one could inherit the socket.
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s) return Error::make("socket: " + socketErrorText(errno));
  setNoDelay(s.get());
  return s;
}

void setNoDelay(SocketHandle sock) {
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool makeNonBlocking(SocketHandle sock) {
  return setNonBlockingMode(sock, true);
}

bool makeBlocking(SocketHandle sock) {
  return setNonBlockingMode(sock, false);
}

int pollSockets(std::span<SocketWait> socks, int timeoutMs) {
  pollfd fds[4];
  // Only the first four entries are polled and have revents written.
  const size_t n = std::min(socks.size(), std::size(fds));
  for (size_t i = 0; i < n; ++i) fds[i] = {socks[i].sock, socks[i].events, 0};
  for (;;) {
    const int ready = ::poll(fds, n, timeoutMs);
    // A signal-interrupted poll is retried rather than reported as failure.
    if (ready < 0 && errno == EINTR) continue;
    for (size_t i = 0; i < n; ++i) socks[i].revents = fds[i].revents;
    return ready;
  }
}

SocketIo sendSome(SocketHandle sock, std::span<const std::byte> data) {
  // Longer spans are sent in part, like any short send; the caller sends the rest later.
  const size_t want = std::min(data.size(), kMaxCall);
  for (;;) {
    // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(sock, data.data(), want, MSG_NOSIGNAL);
    if (n >= 0) return {SocketIo::done, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    return {isWouldBlock(errno) ? SocketIo::wouldBlock : SocketIo::failed, 0, errno};
  }
}

SocketIo receiveSome(SocketHandle sock, std::span<std::byte> buf) {
  const size_t want = std::min(buf.size(), kMaxCall);
  for (;;) {
    const ssize_t n = ::recv(sock, buf.data(), want, 0);
    if (n > 0) return {SocketIo::done, static_cast<size_t>(n)};
    // 0 from recv on a non-empty buffer means the peer shut down its sending side.
    if (n == 0) return {SocketIo::ended, 0};
    if (errno == EINTR) continue;
    return {isWouldBlock(errno) ? SocketIo::wouldBlock : SocketIo::failed, 0, errno};
  }
}

bool shutdownSend(SocketHandle sock) {
  // SHUT_WR sends the end of stream after queued data; receiving still works.
  return ::shutdown(sock, SHUT_WR) == 0;
}

void shutdownBoth(SocketHandle sock) {
  ::shutdown(sock, SHUT_RDWR);
}

Result<std::pair<Socket, Socket>> openSocketPair() {
  int fds[2];
  // The two ends are already connected, and both are non-blocking and close-on-exec from creation.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::make(socketErrorText(errno));
  }
  // Each descriptor is wrapped at once, so both are closed when the pair is dropped.
  return std::pair{Socket(fds[0]), Socket(fds[1])};
}

}  // namespace tessavo
