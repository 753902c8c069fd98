// Sockets as the whole program uses them: an owning handle, creation with the options every
// socket gets, connecting within a time, non-blocking sends and receives, half-close and a close
// that loses nothing, and the platform's error codes read one way. POSIX and Windows differ only
// in socket_posix.cpp and socket_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tessavo {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = SocketHandle(-1);  // INVALID_SOCKET on Windows

// Makes sure the platform's socket library is ready (Windows needs WSAStartup once).
void initSockets();

// Closes at once (closesocket on Windows); unread input makes it a reset.
void closeSocket(SocketHandle sock);

// Owns one socket and closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle sock) : sock_(sock) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : sock_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      sock_ = other.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle get() const { return sock_; }
  explicit operator bool() const { return sock_ != kNoSocket; }
  // Hands the socket over; this object then owns nothing.
  SocketHandle release() { return std::exchange(sock_, kNoSocket); }
  void close() {
    if (sock_ != kNoSocket) closeSocket(release());
  }

 private:
  SocketHandle sock_ = kNoSocket;
};

// The error of this thread's last socket call (errno, WSAGetLastError()).
int lastSocketError();
// strerror's text on POSIX, "socket error N" on Windows.
std::string socketErrorText(int code);
bool isWouldBlock(int code);      // EAGAIN, EWOULDBLOCK, WSAEWOULDBLOCK
bool isInterrupted(int code);     // EINTR, WSAEINTR
bool isConnectPending(int code);  // a non-blocking connect under way: EINPROGRESS, WSAEWOULDBLOCK

// A TCP socket of the address family (AF_INET, AF_INET6) with Nagle's algorithm off (the
// traffic is request and response and must not wait for more bytes) that a program started from
// this one does not inherit. Sends never raise SIGPIPE (sendSome asks for that per call).
Result<Socket> openTcpSocket(int family);
void setNoDelay(SocketHandle sock);
// False when the mode could not be set.
bool makeNonBlocking(SocketHandle sock);
bool makeBlocking(SocketHandle sock);

// A socket to wait on: events and revents are the platform's POLLIN, POLLOUT, ...
struct SocketWait {
  SocketHandle sock;
  short events;
  short revents = 0;
};
// Waits until one of socks (four at most) is ready or timeoutMs passes (-1: no limit); an
// interrupted wait goes on. How many are ready, 0 at the timeout, -1 on failure.
int pollSockets(std::span<SocketWait> socks, int timeoutMs);

// How a connect waits for its socket to become writable, for at most timeoutMs: true when it
// did (or the wait failed, which the socket's error then tells), false to look at the clock
// again. An error gives the connect up with that error.
using ConnectWait = std::function<Result<bool>(SocketHandle sock, int timeoutMs)>;

// Connects to host:port (a name or an address literal), each address in turn, until one connects
// or `until` passes; wait (by default a poll of the socket alone) does the waiting. The socket is
// left non-blocking. Errors: "cannot resolve <host> (<code>)", "socket: ...", "connect
// <host>:<port>: timed out" or "connect <host>:<port>: <reason>", or wait's own.
Result<Socket> connectTcp(const std::string& host, uint16_t port, Clock::time_point until,
                          const ConnectWait& wait = {});

// What one non-blocking send or receive did.
struct SocketIo {
  enum State { done, wouldBlock, ended, failed };
  State state = done;
  size_t n = 0;  // bytes moved when state is done
  int code = 0;  // the socket error when state is wouldBlock or failed
};
// Sends what the socket takes now, without raising SIGPIPE. On a blocking socket it waits.
SocketIo sendSome(SocketHandle sock, std::span<const std::byte> data);
// Receives what is there now; `ended` at the peer's end of stream. On a blocking socket it waits.
SocketIo receiveSome(SocketHandle sock, std::span<std::byte> buf);

// Half-closes: the peer reads the end of the stream after what was sent; receiving goes on.
bool shutdownSend(SocketHandle sock);
// Ends both directions; calls blocked on the socket in other threads return.
void shutdownBoth(SocketHandle sock);

// Ends our side of a connection without losing what we sent, and closes sock: shuts down
// sending, then reads and drops what the peer still sends until it closes too or timeoutMs
// passes. Closing a socket with unread input resets the connection, and the peer may then lose
// our last bytes.
void closeGracefully(SocketHandle sock, int timeoutMs);

// Two connected stream sockets on this machine, both non-blocking: socketpair() on POSIX; on
// Windows, which has none, two loopback TCP sockets.
Result<std::pair<Socket, Socket>> openSocketPair();

}  // namespace tessavo
