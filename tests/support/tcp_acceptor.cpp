#include "tests/support/tcp_acceptor.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tcp.h"
#include "tests/support/tcp_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessavo::testing {
namespace {

#ifdef _WIN32
constexpr std::intptr_t kNoSock = static_cast<std::intptr_t>(INVALID_SOCKET);
#else
constexpr std::intptr_t kNoSock = -1;
#endif

}  // namespace

TcpAcceptor::TcpAcceptor() {
  listener_ = listenOn(0, &port_);
  if (listener_ == -1) throw std::runtime_error("cannot listen on 127.0.0.1");
}

// The descriptor is released only here, so a close() racing with accept() never hands accept a
// descriptor number that was reused meanwhile.
TcpAcceptor::~TcpAcceptor() {
  closeSocket(listener_);
}

Result<std::unique_ptr<TcpStream>> TcpAcceptor::accept(const ContextPtr&) {
  for (;;) {
    if (closed_) return errClosed();
    auto s = static_cast<std::intptr_t>(::accept(listener_, nullptr, nullptr));
    if (s == kNoSock) {
      if (closed_) return errClosed();
#ifndef _WIN32
      if (errno == EINTR) continue;
#endif
      return Error::make("accept failed");
    }
    if (closed_) {
      closeSocket(s);
      return errClosed();
    }
    return tcpStreamFromSocket(s);
  }
}

void TcpAcceptor::close() {
  if (closed_.exchange(true)) return;
  // Neither platform reliably wakes a blocked accept by shutting the listener down, so connect
  // to it instead: the waiting accept takes this connection, sees the flag and gives up.
  (void)dialTcp("127.0.0.1", port_, std::chrono::seconds(5));
}

void resetConnection(std::unique_ptr<TcpStream>& s) {
  // A stream shuts its socket down before closing it, which would send an end of stream first.
  // So the socket is closed here, with a zero linger time (a reset), and the stream object is
  // kept, unused, for the rest of the process: it never touches the closed socket again.
  static auto& kept = *new std::vector<std::unique_ptr<TcpStream>>();
  static std::mutex mu;
  const linger hard{1, 0};
  const auto sock = s->nativeSocket();
#ifdef _WIN32
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
             sizeof hard);
  closesocket(static_cast<SOCKET>(sock));
#else
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(static_cast<int>(sock));
#endif
  std::lock_guard lock(mu);
  kept.push_back(std::move(s));
}

TcpPair loopbackPair() {
  TcpAcceptor acceptor;
  auto client = dialTcp("127.0.0.1", acceptor.port(), std::chrono::seconds(5));
  if (!client.ok()) throw std::runtime_error(client.err.text());
  auto server = acceptor.accept(nullptr);
  if (!server.ok()) throw std::runtime_error(server.err.text());
  return {std::move(client.value), std::move(server.value)};
}

}  // namespace tessavo::testing
