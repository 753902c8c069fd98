// The Windows side of base/socket.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "base/socket.h"

namespace tessavo {
namespace {

// One call moves at most this much, so the length fits an int.
constexpr size_t kMaxCall = size_t{1} << 30;

// ioctlsocket returns 0 on success, so true means the mode was set; a nonzero mode is non-blocking
// and zero is blocking.
bool setNonBlockingMode(SocketHandle sock, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(sock, FIONBIO, &mode) == 0;
}

// Windows has no socketpair(): a listener on a loopback port, a connection to it, and the
// accepted end. Another local process could connect to the listener first, so only the
// connection whose address is our connecting end's is taken.
Error connectLoopbackPair(Socket& accepted, Socket& connecting) {
  auto listener = openTcpSocket(AF_INET);
  if (!listener.ok()) return Error::make("no socket");
  const SOCKET l = listener.value.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The port in addr is still 0, so bind lets the system pick a free loopback port. getsockname
  // writes that port back into addr for the connect below.
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error::make("cannot listen (" + std::to_string(WSAGetLastError()) + ")");
  }
  auto out = openTcpSocket(AF_INET);
  if (!out.ok() ||
      ::connect(out.value.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::make("cannot connect (" + std::to_string(WSAGetLastError()) + ")");
  }
  connecting = std::move(out.value);
  sockaddr_in ours{};
  int oursLen = sizeof ours;
  // The connecting end's own address and port: the accepted socket's peer address must equal
  // these.
  if (getsockname(connecting.get(), reinterpret_cast<sockaddr*>(&ours), &oursLen) != 0) {
    return Error::make("no local address");
  }
  // Each pass accepts one queued connection, and one that does not match is dropped with s at the
  // end of the pass. After sixteen non-matching connections the next accept returns the error,
  // since tries is checked before the match.
  for (int tries = 0; !accepted; ++tries) {
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    Socket s(::accept(l, reinterpret_cast<sockaddr*>(&peer), &peerLen));
    if (!s || tries == 16) return Error::make("cannot accept");
    // Both fields are in network byte order on both sides, so they compare without conversion.
    if (peer.sin_port == ours.sin_port && peer.sin_addr.s_addr == ours.sin_addr.s_addr) {
      accepted = std::move(s);
    }
  }
  return {};
}

}  // namespace

void initSockets() {
  static std::once_flag once;
  // call_once runs WSAStartup a single time however many threads get here; openTcpSocket and
  // openSocketPair call this before any socket is made.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void closeSocket(SocketHandle sock) {
  closesocket(sock);
}

int lastSocketError() {
  return WSAGetLastError();
}

std::string socketErrorText(int code) {
  return "socket error " + std::to_string(code);
}

bool isWouldBlock(int code) {
  return code == WSAEWOULDBLOCK;
}

bool isInterrupted(int code) {
  return code == WSAEINTR;
}

// A non-blocking connect on Windows reports WSAEWOULDBLOCK rather than an in-progress code, so
// this is the same test as isWouldBlock.
bool isConnectPending(int code) {
  return code == WSAEWOULDBLOCK;
}

Result<Socket> openTcpSocket(int family) {
  // WSA_FLAG_NO_HANDLE_INHERIT below keeps child processes from inheriting the socket.
  initSockets();
  // Overlapped, as socket() makes them.
  Socket s(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return Error::make("socket: " + socketErrorText(WSAGetLastError()));
  // Nagle is off on every socket opened here, including both ends of a socket pair.
  setNoDelay(s.get());
  return s;
}

void setNoDelay(SocketHandle sock) {
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool makeNonBlocking(SocketHandle sock) {
  return setNonBlockingMode(sock, true);
}

bool makeBlocking(SocketHandle sock) {
  return setNonBlockingMode(sock, false);
}

int pollSockets(std::span<SocketWait> socks, int timeoutMs) {
  WSAPOLLFD fds[4];
  // At most four sockets are watched: entries past the fourth are neither polled nor given
  // revents.
  const size_t n = std::min(socks.size(), std::size(fds));
  for (size_t i = 0; i < n; ++i) fds[i] = {socks[i].sock, socks[i].events, 0};
  for (;;) {
    const int ready = WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
    if (ready < 0 && WSAGetLastError() == WSAEINTR) continue;
    for (size_t i = 0; i < n; ++i) socks[i].revents = fds[i].revents;
    return ready;
  }
}

SocketIo sendSome(SocketHandle sock, std::span<const std::byte> data) {
  // Capped so the int cast holds: a 3 GiB span sends at most 1 GiB in this call, and the caller
  // goes on from the count returned.
  const int want = static_cast<int>(std::min(data.size(), kMaxCall));
  for (;;) {
    const int n = ::send(sock, reinterpret_cast<const char*>(data.data()), want, 0);
    if (n >= 0) return {SocketIo::done, static_cast<size_t>(n)};
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    return {isWouldBlock(code) ? SocketIo::wouldBlock : SocketIo::failed, 0, code};
  }
}

SocketIo receiveSome(SocketHandle sock, std::span<std::byte> buf) {
  const int want = static_cast<int>(std::min(buf.size(), kMaxCall));
  for (;;) {
    const int n = ::recv(sock, reinterpret_cast<char*>(buf.data()), want, 0);
    if (n > 0) return {SocketIo::done, static_cast<size_t>(n)};
    // Zero from recv is the peer's orderly end of sending.
    if (n == 0) return {SocketIo::ended, 0};
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    return {isWouldBlock(code) ? SocketIo::wouldBlock : SocketIo::failed, 0, code};
  }
}

bool shutdownSend(SocketHandle sock) {
  return ::shutdown(sock, SD_SEND) == 0;
}

void shutdownBoth(SocketHandle sock) {
  ::shutdown(sock, SD_BOTH);
}

Result<std::pair<Socket, Socket>> openSocketPair() {
  initSockets();
  std::pair<Socket, Socket> pair;
  // first is the accepted end and second the connecting end. Both become non-blocking only
  // afterwards, because the connect and accept during setup wait.
  if (Error e = connectLoopbackPair(pair.first, pair.second)) return e;
  makeNonBlocking(pair.first.get());
  makeNonBlocking(pair.second.get());
  return pair;
}

}  // namespace tessavo
