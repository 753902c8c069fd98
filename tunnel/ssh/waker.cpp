#include "tunnel/ssh/waker.h"

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "base/tcp.h"

namespace tessavo::ssh::detail {

#ifdef _WIN32

SocketHandle Waker::invalid() {
  return INVALID_SOCKET;
}

Waker::~Waker() {
  if (read_ != INVALID_SOCKET) closesocket(read_);
  if (write_ != INVALID_SOCKET) closesocket(write_);
}

Error Waker::open() {
  initSockets();
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return Error::make("wake-up pair: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  Error err;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = Error::make("wake-up pair: cannot listen (" + std::to_string(WSAGetLastError()) + ")");
  }
  if (!err) {
    write_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (write_ == INVALID_SOCKET ||
        ::connect(write_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = Error::make("wake-up pair: cannot connect (" + std::to_string(WSAGetLastError()) + ")");
    }
  }
  // Another local process could connect to the listener first: take only our own connection.
  sockaddr_in ours{};
  int oursLen = sizeof ours;
  if (!err && getsockname(write_, reinterpret_cast<sockaddr*>(&ours), &oursLen) != 0) {
    err = Error::make("wake-up pair: no local address");
  }
  for (int tries = 0; !err && read_ == INVALID_SOCKET; ++tries) {
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (s == INVALID_SOCKET || tries == 16) {
      if (s != INVALID_SOCKET) closesocket(s);
      err = Error::make("wake-up pair: cannot accept");
    } else if (peer.sin_port == ours.sin_port && peer.sin_addr.s_addr == ours.sin_addr.s_addr) {
      read_ = s;
    } else {
      closesocket(s);
    }
  }
  closesocket(listener);
  if (err) return err;
  u_long nonblocking = 1;
  ioctlsocket(read_, FIONBIO, &nonblocking);
  ioctlsocket(write_, FIONBIO, &nonblocking);
  int one = 1;
  setsockopt(write_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return {};
}

void Waker::wake() {
  if (pending_.exchange(true)) return;
  const char b = 1;
  ::send(write_, &b, 1, 0);
}

void Waker::drain() {
  char buf[64];
  while (::recv(read_, buf, sizeof buf, 0) > 0) {
  }
  // Only now: a wake-up that came while the bytes were read found the flag still set and wrote
  // nothing, which is fine because the loop runs after this; clearing the flag first would let
  // such a wake-up's byte be read here and leave the flag set with nothing left to read, and
  // every later wake-up would then be lost.
  pending_.store(false);
}

Ready waitReady(SocketHandle sock, short events, const Waker& waker, int timeoutMs) {
  WSAPOLLFD fds[2] = {{static_cast<SOCKET>(sock), events, 0},
                      {static_cast<SOCKET>(waker.readHandle()), POLLIN, 0}};
  const int n = WSAPoll(fds, 2, timeoutMs);
  if (n < 0) return Ready::error;
  if (n == 0) return Ready::timeout;
  if (fds[1].revents != 0) return Ready::wake;
  return Ready::socket;
}

#else

SocketHandle Waker::invalid() {
  return -1;
}

Waker::~Waker() {
  if (read_ != -1) ::close(read_);
  if (write_ != -1) ::close(write_);
}

Error Waker::open() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Error::make(std::string("wake-up pipe: ") + std::strerror(errno));
  }
  read_ = fds[0];
  write_ = fds[1];
  return {};
}

void Waker::wake() {
  if (pending_.exchange(true)) return;
  const char b = 1;
  [[maybe_unused]] auto n = ::write(write_, &b, 1);
}

void Waker::drain() {
  char buf[64];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
  pending_.store(false);  // only now: see the Windows drain()
}

Ready waitReady(SocketHandle sock, short events, const Waker& waker, int timeoutMs) {
  pollfd fds[2] = {{sock, events, 0}, {waker.readHandle(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::error;
    if (n == 0) return Ready::timeout;
    if (fds[1].revents != 0) return Ready::wake;
    return Ready::socket;
  }
}

#endif

void closeSocket(SocketHandle sock) {
#ifdef _WIN32
  closesocket(static_cast<SOCKET>(sock));
#else
  ::close(sock);
#endif
}

void closeGracefully(SocketHandle sock, int timeoutMs) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(sock), SD_SEND);
#else
  ::shutdown(sock, SHUT_WR);
#endif
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(sock), POLLIN, 0};
    if (WSAPoll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (::recv(static_cast<SOCKET>(sock), buf, sizeof buf, 0) <= 0) break;
#else
    pollfd p{sock, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto got = ::recv(sock, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
#endif
  }
  closeSocket(sock);
}

}  // namespace tessavo::ssh::detail
