#include "bench/link/proxy.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "bench/load/net.h"

namespace bench::link {
namespace {

constexpr size_t kRead = 256 * 1024;
constexpr int kReadsPerEvent = 4;  // then the other connections get their turn
constexpr size_t kPiecesPerWrite = 64;
constexpr uint64_t kListener = ~uint64_t{0};
constexpr uint64_t kStdin = kListener - 1;

// One proxied connection. Line i carries what fd[i] sends to fd[1 - i].
struct Conn {
  explicit Conn(uint64_t id, const Shape& shape)
      : id(id), line{DelayLine(shape), DelayLine(shape)} {}
  uint64_t id;
  int fd[2] = {-1, -1};  // 0: the accepted side, 1: the target
  bool connected = false;
  DelayLine line[2];
  bool srcEnded[2] = {};  // no more reading of line i's source
  bool blocked[2] = {};   // line i's destination takes no more until it says so
  bool done[2] = {};      // line i has passed its end on, or its destination is gone
  bool reset = false;     // a reset has been passed on: the connection is over
  uint32_t mask[2] = {};  // epoll interest of fd[i]; 0: not registered
  std::optional<Time> armed[2];
};

struct Timer {
  Time at;
  uint64_t id;
  int line;
  bool operator>(const Timer& o) const { return at > o.at; }
};

void resetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class Proxy {
 public:
  Proxy(int listener, std::string host, uint16_t port, const Shape& shape)
      : listener_(listener),
        host_(std::move(host)),
        port_(port),
        shape_(shape),
        ep_(epoll_create1(EPOLL_CLOEXEC)) {
    setNonBlocking(listener_);
    add(listener_, EPOLLIN, kListener);
    // A regular file or /dev/null cannot be watched: then only a signal ends the run.
    (void)add(0, EPOLLIN, kStdin);
  }

  int run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      Time now = Clock::now();
      fireTimers(now);
      timespec wait{};
      timespec* timeout = nullptr;
      if (!timers_.empty()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(timers_.top().at - now, Clock::duration::zero()))
                            .count();
        wait.tv_sec = ns / 1000000000;
        wait.tv_nsec = ns % 1000000000;
        timeout = &wait;
      }
      const int n = epoll_pwait2(ep_, events.data(), int(events.size()), timeout, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("epoll_pwait2");
      now = Clock::now();
      for (int k = 0; k < n; ++k) {
        const epoll_event& e = events[size_t(k)];
        if (e.data.u64 == kListener) {
          acceptAll(now);
        } else if (e.data.u64 == kStdin) {
          char buf[256];
          const ssize_t r = read(0, buf, sizeof buf);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return 0;
        } else if (auto it = conns_.find(e.data.u64 >> 1); it != conns_.end()) {
          onEvent(*it->second, int(e.data.u64 & 1), e.events, now);
        }
      }
    }
  }

 private:
  bool add(int fd, uint32_t events, uint64_t data) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = data;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  void setMask(Conn& c, int side, uint32_t mask) {
    if (mask == c.mask[side]) return;
    epoll_event e{};
    e.events = mask;
    e.data.u64 = c.id << 1 | uint64_t(side);
    // An fd watched for nothing would still wake the loop with every hang-up: it leaves the set.
    const int op = mask == 0 ? EPOLL_CTL_DEL : c.mask[side] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_ctl(ep_, op, c.fd[side], &e);
    c.mask[side] = mask;
  }

  void acceptAll(Time now) {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      setNoDelay(fd);
      const int target = connectStart(host_, port_);
      if (target < 0) {
        resetOnClose(fd);
        close(fd);
        continue;
      }
      auto c = std::make_unique<Conn>(nextId_++, shape_);
      c->fd[0] = fd;
      c->fd[1] = target;
      Conn& conn = *c;
      conns_[conn.id] = std::move(c);
      settle(conn, now);
    }
  }

  void onEvent(Conn& c, int side, uint32_t events, Time now) {
    if (side == 1 && !c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        // Refused: the accepted side learns it as a reset.
        resetOnClose(c.fd[0]);
        closeConn(c);
        return;
      }
      c.connected = true;
      pump(c, 0, now);
      settle(c, now);
      return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (c.mask[side] & EPOLLIN)) {
      readFrom(c, side, now);
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && c.blocked[1 - side]) {
      c.blocked[1 - side] = false;
      pump(c, 1 - side, now);
    }
    settle(c, now);
  }

  void readFrom(Conn& c, int i, Time now) {
    DelayLine& line = c.line[i];
    for (int k = 0; k < kReadsPerEvent && !c.srcEnded[i] && line.acceptsMore(now); ++k) {
      Bytes buf = Bytes::of(kRead);
      const ssize_t r = recv(c.fd[i], buf.data.get(), kRead, 0);
      if (r > 0) {
        // A short read gets a block of its own size, so a queue of small ones stays small.
        if (size_t(r) < kRead / 4) buf = Bytes::copy(buf.data.get(), size_t(r));
        buf.size = size_t(r);
        line.push(now, std::move(buf));
        if (size_t(r) < kRead) break;  // drained
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        line.pushEnd(now, r < 0);
        c.srcEnded[i] = true;
      } else if (errno == EAGAIN) {
        break;
      }
    }
    pump(c, i, now);
  }

  // Writes what line i may release by now, and its end once that is due.
  void pump(Conn& c, int i, Time now) {
    if (c.done[i] || (i == 0 && !c.connected)) return;
    DelayLine& line = c.line[i];
    const int dst = c.fd[1 - i];
    iovec iov[kPiecesPerWrite];
    while (!c.blocked[i]) {
      const size_t n = line.released(now, iov, kPiecesPerWrite);
      if (n == 0) break;
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      const ssize_t w = sendmsg(dst, &m, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        c.blocked[i] = true;
        break;
      }
      if (w < 0) {
        // The destination is gone; its own read side passes the news the other way.
        line.discard();
        c.done[i] = c.srcEnded[i] = true;
        return;
      }
      size_t total = 0;
      for (size_t k = 0; k < n; ++k) total += iov[k].iov_len;
      line.consume(size_t(w));
      if (size_t(w) < total) c.blocked[i] = true;
    }
    switch (line.endReleased(now)) {
      case 1:
        shutdown(dst, SHUT_WR);
        c.done[i] = true;
        break;
      case 2:
        resetOnClose(dst);
        c.done[i] = c.reset = true;
        break;
      default:
        break;
    }
  }

  // After anything happened to c: its timers, what epoll watches for it, or its end.
  void settle(Conn& c, Time now) {
    if (c.reset || (c.done[0] && c.done[1])) {
      closeConn(c);
      return;
    }
    bool reading[2] = {};
    for (int i = 0; i < 2; ++i) {
      if (c.done[i]) continue;
      std::optional<Time> want;
      if (const auto at = c.line[i].nextRelease(); at && *at > now) want = at;
      reading[i] = !c.srcEnded[i] && (i == 0 || c.connected) && c.line[i].acceptsMore(now);
      if (!c.srcEnded[i] && !reading[i]) {
        if (const auto at = c.line[i].nextDeparture(); at && (!want || *at < *want)) want = at;
      }
      if (want && (!c.armed[i] || *want < *c.armed[i])) {
        c.armed[i] = want;
        timers_.push(Timer{*want, c.id, i});
      }
    }
    for (int s = 0; s < 2; ++s) {
      uint32_t mask = reading[s] ? uint32_t{EPOLLIN} : 0;
      if (c.blocked[1 - s] || (s == 1 && !c.connected)) mask |= EPOLLOUT;
      setMask(c, s, mask);
    }
  }

  void fireTimers(Time now) {
    while (!timers_.empty() && timers_.top().at <= now) {
      const Timer t = timers_.top();
      timers_.pop();
      auto it = conns_.find(t.id);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (c.armed[t.line] != t.at) continue;  // superseded by an earlier one
      c.armed[t.line].reset();
      pump(c, t.line, now);
      settle(c, now);
    }
  }

  void closeConn(Conn& c) {
    for (int s = 0; s < 2; ++s) {
      setMask(c, s, 0);
      close(c.fd[s]);
    }
    conns_.erase(c.id);
  }

  int listener_;
  std::string host_;
  uint16_t port_;
  Shape shape_;
  int ep_;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

}  // namespace

int runProxy(int listener, const std::string& targetHost, uint16_t targetPort, const Shape& shape) {
  in_addr probe{};
  if (inet_pton(AF_INET, targetHost.c_str(), &probe) != 1)
    die("not an IPv4 address: " + targetHost);
  return Proxy(listener, targetHost, targetPort, shape).run();
}

}  // namespace bench::link
