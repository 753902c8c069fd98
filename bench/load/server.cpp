// The local server of the benchmarks: one thread, epoll, every connection a small state machine
// (request, then echo, download or upload), so a thousand connections cost it little.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/load/modes.h"
#include "bench/load/net.h"
#include "bench/load/wire.h"

namespace bench {
namespace {

constexpr size_t kEchoBuffer = 64 * 1024;

struct Conn {
  int fd = -1;
  unsigned char request[kRequestSize];
  size_t requestLen = 0;
  bool started = false;
  Request req;
  uint64_t left = 0;                // download: bytes still to send; upload: bytes still to read
  std::vector<unsigned char> echo;  // echo: bytes read and not yet written back
  size_t echoOff = 0;
};

class Server {
 public:
  explicit Server(int listener) : listener_(listener), ep_(epoll_create1(EPOLL_CLOEXEC)) {
    setNonBlocking(listener_);
    watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
  }

  [[noreturn]] void run() {
    std::vector<epoll_event> events(256);
    std::vector<unsigned char> scratch(kEchoBuffer);
    for (;;) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listener_) {
          acceptAll();
          continue;
        }
        auto it = conns_.find(fd);
        if (it != conns_.end() && !step(*it->second, scratch)) drop(fd);
      }
    }
  }

 private:
  void watch(int fd, uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(ep_, op, fd, &e);
  }

  void acceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      setNoDelay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      conns_[fd] = std::move(c);
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  void drop(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);
  }

  // False when the connection is over.
  bool step(Conn& c, std::vector<unsigned char>& scratch) {
    if (!c.started) {
      const ssize_t r = recv(c.fd, c.request + c.requestLen, kRequestSize - c.requestLen, 0);
      if (r <= 0) return r < 0 && errno == EAGAIN;
      c.requestLen += static_cast<size_t>(r);
      if (c.requestLen < kRequestSize) return true;
      c.started = true;
      c.req = decodeRequest(c.request);
      c.left = c.req.count;
      // A download has nothing more to read: it waits for room to send.
      if (c.req.command == 'D' || c.req.command == 'd') watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
      if (std::string_view("DdUE").find(c.req.command) == std::string_view::npos) return false;
      return true;
    }
    switch (c.req.command) {
      case 'E':
        return echo(c);
      case 'D':
      case 'd':
        return download(c, scratch);
      default:
        return upload(c, scratch);
    }
  }

  // An echo of a given length ends with the server's close; of length 0, with the client's.
  static bool echoedAll(const Conn& c) { return c.req.count > 0 && c.left == 0; }

  bool echo(Conn& c) {
    if (c.echoOff < c.echo.size()) {
      const ssize_t w =
          send(c.fd, c.echo.data() + c.echoOff, c.echo.size() - c.echoOff, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN;
      c.echoOff += static_cast<size_t>(w);
      if (c.echoOff < c.echo.size()) return true;
      c.echo.clear();
      c.echoOff = 0;
      if (echoedAll(c)) return false;
      watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
      return true;
    }
    c.echo.resize(kEchoBuffer);
    const ssize_t r = recv(c.fd, c.echo.data(), c.echo.size(), 0);
    if (r <= 0) {
      c.echo.clear();
      return r < 0 && errno == EAGAIN;
    }
    c.echo.resize(static_cast<size_t>(r));
    if (c.req.count > 0) c.left -= std::min<uint64_t>(c.left, static_cast<uint64_t>(r));
    const ssize_t w = send(c.fd, c.echo.data(), c.echo.size(), MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN) return false;
    c.echoOff = w > 0 ? static_cast<size_t>(w) : 0;
    if (c.echoOff == c.echo.size()) {
      c.echo.clear();
      c.echoOff = 0;
      if (echoedAll(c)) return false;
    } else {
      watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);  // no more reading until the peer takes this
    }
    return true;
  }

  // Done once everything is sent: the server closes, and the client reads until that end.
  bool download(Conn& c, std::vector<unsigned char>& scratch) {
    if (c.left == 0) {
      // 'd': sent everything, and waits for the client to close.
      const ssize_t r = recv(c.fd, scratch.data(), scratch.size(), 0);
      return r > 0 || (r < 0 && errno == EAGAIN);
    }
    while (c.left > 0) {
      const uint64_t sent = c.req.count - c.left;
      const size_t at = static_cast<size_t>(sent % kBulkBlock);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(c.left, kBulkBlock - at));
      const ssize_t w = send(c.fd, bulkBlock() + at, n, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN;
      c.left -= static_cast<uint64_t>(w);
    }
    if (c.req.command == 'D') return false;
    watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
    return true;
  }

  // Done at the client's end of stream; 'K' tells that every announced byte came before it.
  bool upload(Conn& c, std::vector<unsigned char>& scratch) {
    const ssize_t r = recv(c.fd, scratch.data(), scratch.size(), 0);
    if (r < 0) return errno == EAGAIN;
    if (r > 0) {
      c.left -= std::min<uint64_t>(c.left, static_cast<uint64_t>(r));
      return true;
    }
    if (c.left > 0) return false;
    const char ok = 'K';
    (void)send(c.fd, &ok, 1, MSG_NOSIGNAL);
    return false;
  }

  int listener_;
  int ep_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int serve(uint16_t port) {
  raiseFdLimit();
  uint16_t bound = 0;
  const int listener = listenOn(port, &bound);
  std::printf("{\"listening\": %u}\n", bound);
  std::fflush(stdout);
  Server(listener).run();
}

}  // namespace bench
