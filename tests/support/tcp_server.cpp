#include "tests/support/tcp_server.h"

#include <array>

#include "base/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tessavo::testing {

#ifdef _WIN32
void closeSocket(std::intptr_t s) {
  closesocket(static_cast<SOCKET>(s));
}
#else
void closeSocket(std::intptr_t s) {
  ::close(static_cast<int>(s));
}
#endif

namespace {

// A socket bound to 127.0.0.1:port (0: any free port) with SO_REUSEADDR, listening when asked;
// its port in *bound. -1 on failure.
std::intptr_t bindLoopback(uint16_t port, bool listening, uint16_t* bound) {
  initSockets();
  auto s = static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(s, 128) != 0)) {
    closeSocket(s);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return s;
}

}  // namespace

std::intptr_t listenOn(uint16_t port, uint16_t* bound) {
  return bindLoopback(port, true, bound);
}

TcpServer::TcpServer(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  listener_ = listenOn(port, &port_);
  if (listener_ == -1)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() {
  stopping_ = true;
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(listener_), SD_BOTH);
#else
  ::shutdown(static_cast<int>(listener_), SHUT_RDWR);
#endif
  closeSocket(listener_);
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->close();
  }
  for (auto& t : threads_) t.join();
}

void TcpServer::acceptLoop() {
  for (;;) {
    auto s = static_cast<std::intptr_t>(::accept(listener_, nullptr, nullptr));
    if (stopping_) {
      if (s != -1) closeSocket(s);
      return;
    }
    if (s == -1) continue;
    std::shared_ptr<Stream> conn = tcpStreamFromSocket(s);
    ++accepted_;
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] {
      handler_(*conn);
      conn->close();
    });
  }
}

void TcpServer::echo(Stream& s) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto r = s.read(buf, nullptr);
    if (r.n > 0 && s.write(std::span(buf.data(), r.n), nullptr)) return;
    if (r.err) return;
  }
}

void TcpServer::drain(Stream& s) {
  std::array<std::byte, 16384> buf;
  while (!s.read(buf, nullptr).err) {
  }
}

uint16_t unusedPort() {
  // The socket stays bound, without listening, for the rest of the process: connecting is
  // refused, and no other test running beside this one can be given the port. With SO_REUSEADDR
  // a test may still start its own server on it later.
  uint16_t port = 0;
  (void)bindLoopback(0, false, &port);
  return port;
}

}  // namespace tessavo::testing
