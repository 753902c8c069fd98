#include "tests/support/tcp_acceptor.h"

#include <stdexcept>
#include <string>

#include "base/tcp.h"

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
void closeSocket(std::intptr_t s) {
  closesocket(static_cast<SOCKET>(s));
}
#else
constexpr std::intptr_t kNoSock = -1;
void closeSocket(std::intptr_t s) {
  ::close(static_cast<int>(s));
}
#endif

}  // namespace

TcpAcceptor::TcpAcceptor() {
  initSockets();
  listener_ = static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ == kNoSock ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 128) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// The descriptor is released only here, so a close() racing with accept() never hands accept a
// descriptor number that was reused meanwhile.
TcpAcceptor::~TcpAcceptor() {
  closeSocket(listener_);
}

Result<std::unique_ptr<Stream>> TcpAcceptor::accept(const ContextPtr&) {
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

TcpPair loopbackPair() {
  TcpAcceptor acceptor;
  auto client = dialTcp("127.0.0.1", acceptor.port(), std::chrono::seconds(5));
  if (!client.ok()) throw std::runtime_error(client.err.text());
  auto server = acceptor.accept(nullptr);
  if (!server.ok()) throw std::runtime_error(server.err.text());
  return {std::move(client.value), std::move(server.value)};
}

}  // namespace tessavo::testing
