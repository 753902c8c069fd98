// Many connections at once through one tunnel, every echoed byte checked, then held idle so the
// tunnel's cost per open connection can be read.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "bench/load/modes.h"
#include "bench/load/net.h"
#include "bench/load/wire.h"

namespace bench {
namespace {

// Upper bound on transfer()'s duration; connections not finished by then are reported as
// unfinished.
constexpr int kGiveUpSeconds = 180;

// Per-connection state. out and expect are two copies of the same stream seeded by the index, one
// generating the sent data and one checking the echo, so each connection's bytes differ from every
// other's.
struct Conn {
  explicit Conn(size_t i) : index(i), out(1000 + i), expect(1000 + i) {}
  const size_t index;
  int fd = -1;
  bool connected = false;
  bool firstByte = false;
  bool done = false;
  bool failed = false;
  ByteStream out, expect;
  // Holds the request or one chunk of data being sent; the range from pendingOff to pendingLen is
  // what the socket has not yet taken.
  unsigned char pending[16 * 1024];
  size_t pendingOff = 0, pendingLen = 0;
  size_t sent = 0, received = 0;  // data bytes, the request not counted
  bool requestQueued = false;
};

// Drives all connections on one epoll instance, each event carrying the connection's index in
// conns_ as its u64 data. Call transfer, then report, then closeAll.
class Run {
 public:
  Run(std::string host, uint16_t port, int count, size_t bytes, int opening)
      : host_(std::move(host)),
        port_(port),
        bytes_(bytes),
        opening_(opening),
        ep_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < count; ++i)
      conns_.push_back(std::make_unique<Conn>(static_cast<size_t>(i)));
  }

  void transfer() {
    const auto start = Clock::now();
    std::vector<epoll_event> events(512);
    // Loops until every connection is done or failed, or the time limit passes; the one-second
    // wait lets that limit be checked even when no events arrive.
    while (finished_ < conns_.size() && secondsSince(start) < kGiveUpSeconds) {
      while (next_ < conns_.size() && inOpening_ < opening_) open(next_++);
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 1000);
      for (int i = 0; i < n; ++i) {
        const auto& e = events[static_cast<size_t>(i)];
        step(*conns_[e.data.u64], e.events);
      }
    }
    seconds_ = secondsSince(start);
  }

  void report() const {
    int ok = 0, failed = 0, open = 0;
    for (const auto& c : conns_) {
      ok += c->done ? 1 : 0;
      failed += c->failed ? 1 : 0;
      // Idle counts every socket still open, which includes unfinished connections as well as done
      // ones.
      open += c->fd >= 0 ? 1 : 0;
    }
    std::printf(
        "{\"idle\": %d, \"ok\": %d, \"failed\": %d, \"unfinished\": %d, \"seconds\": %.3f}\n", open,
        ok, failed, static_cast<int>(conns_.size()) - ok - failed, seconds_);
    std::fflush(stdout);
  }

  bool allOk() const {
    for (const auto& c : conns_) {
      if (!c->done) return false;
    }
    return true;
  }

  void closeAll() {
    for (auto& c : conns_) {
      if (c->fd >= 0) close(c->fd);
      c->fd = -1;
    }
  }

 private:
  // A connect that fails at once is marked failed and finished without entering the opening count;
  // EPOLLOUT reports when a pending connect completes.
  void open(size_t index) {
    Conn& c = *conns_[index];
    c.fd = connectStart(host_, port_);
    if (c.fd < 0) {
      fail(c);
      return;
    }
    ++inOpening_;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT;
    e.data.u64 = index;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &e);
  }

  void fail(Conn& c) {
    if (c.fd >= 0 && !c.firstByte) --inOpening_;
    if (c.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
    }
    c.fd = -1;
    c.failed = true;
    ++finished_;
  }

  void step(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    // A non-blocking connect completes when the socket turns writable or reports an error, and
    // SO_ERROR tells which.
    if (!c.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(c);
      c.connected = true;
    }
    if ((events & EPOLLIN) != 0 && !receive(c)) return fail(c);
    if (c.connected && !c.done && (events & EPOLLOUT) != 0 && !send(c)) return fail(c);
  }

  bool send(Conn& c) {
    for (;;) {
      if (c.pendingOff == c.pendingLen) {
        c.pendingOff = c.pendingLen = 0;
        if (!c.requestQueued) {
          // Count 0 asks the server to echo until this side ends its stream, so the connection
          // stays open while held idle.
          encodeRequest(Request{'E', 0}, c.pending);  // held open until the client closes
          c.pendingLen = kRequestSize;
          c.requestQueued = true;
        } else if (c.sent < bytes_) {
          // Chunks are at most the 16 KiB pending buffer, and sent counts bytes generated rather
          // than written: 40000 bytes go as 16384, 16384, then 7232.
          c.pendingLen = std::min(sizeof c.pending, bytes_ - c.sent);
          c.out.fill(c.pending, c.pendingLen);
          c.sent += c.pendingLen;
        } else {
          // Everything is out: only the echo is awaited now.
          epoll_event e{};
          // Dropping EPOLLOUT stops wake-ups on every writable event once nothing is left to send.
          e.events = EPOLLIN;
          e.data.u64 = c.index;
          epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
          return true;
        }
      }
      const ssize_t w =
          ::send(c.fd, c.pending + c.pendingOff, c.pendingLen - c.pendingOff, MSG_NOSIGNAL);
      // EAGAIN leaves the rest in pending for the next EPOLLOUT; any other error fails the
      // connection.
      if (w < 0) return errno == EAGAIN;
      c.pendingOff += static_cast<size_t>(w);
    }
  }

  bool receive(Conn& c) {
    unsigned char buf[16 * 1024];
    const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
    if (r < 0) return errno == EAGAIN;
    if (r == 0) return false;  // ended before all came back (or after, while idle)
    if (!c.firstByte) {
      c.firstByte = true;
      --inOpening_;
    }
    const auto n = static_cast<size_t>(r);
    // An echo beyond bytes_ fails before check runs; check advances expect, so each byte is
    // compared once, in order.
    if (c.received + n > bytes_ || !c.expect.check(buf, n)) {
      std::fprintf(stderr, "load: connection %zu: echo altered or too long\n", c.index);
      return false;
    }
    c.received += n;
    if (c.received == bytes_ && !c.done) {
      c.done = true;
      ++finished_;
      // Removed from epoll but kept open, so the tunnel still carries the connection; a close by
      // the peer now goes unnoticed.
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);  // idle from now on
    }
    return true;
  }

  const std::string host_;
  const uint16_t port_;
  const size_t bytes_;
  const int opening_;
  const int ep_;
  std::vector<std::unique_ptr<Conn>> conns_;
  size_t next_ = 0;
  // Connections started and not yet past their first echoed byte or failure; transfer opens new
  // ones only while this is below opening_.
  int inOpening_ = 0;
  size_t finished_ = 0;
  double seconds_ = 0;
};

}  // namespace

int concurrent(const std::string& host, uint16_t port, int count, size_t bytes, int opening) {
  raiseFdLimit();
  Run run(host, port, count, bytes, opening);
  run.transfer();
  run.report();
  // Held idle until told to close (the caller measures the tunnel meanwhile).
  char line[16];
  (void)std::fgets(line, sizeof line, stdin);
  // fgets returns on a line or at end of input, and either one releases the connections.
  run.closeAll();
  return run.allOk() ? 0 : 1;
}

}  // namespace bench
