// The whole tunnel under a sustained, hostile load: many remote clients move random-sized data
// through the real relay attempt and the test relay to a local echo server, while clients reset
// their connections mid-transfer and the local server restarts now and then. Afterwards every
// transfer that completed arrived whole and unaltered, every transfer that broke off delivered
// only an unaltered prefix, and the process's threads, descriptors and memory are back to where
// they were before the load.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/timing.h"
#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/integration/tunnel/state_log.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"
#include "tunnel/relay_session.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC ships no header for it): bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 50;
// The local server speaks first, and clients send nothing before it has. With the test relay
// that matters: its SSH library (asyncssh 2.10) drops the whole SSH connection when the relay
// still holds a client's first bytes as the tunnel closes a just-opened forwarded channel (the
// local server being down), and when a client resets before its channel is open and the tunnel
// then writes to it. Real relays share neither fault.
constexpr char kGreeting = 'G';
constexpr size_t kMaxTransfer = 256 * 1024;
constexpr int kResetPercent = 15;         // transfers the client breaks off with a reset
constexpr int kCloseEarlyPercent = 5;     // and with an ordinary close, mid-way
constexpr auto kStallLimit = 30s;         // no progress for this long is a fault
constexpr auto kGiveUpAfterRestart = 1s;  // a client waiting this long after a restart gives up
const Clock::duration kServerUp[2] = {1500ms, 3500ms};  // between restarts of the local server
const Clock::duration kServerDown[2] = {0ms, 300ms};    // down time of a restart

// What may stay after the load: the allocator's and libssh's grown buffers, not a leak per
// transfer (a leak of even 100 bytes per transfer would exceed it). Resident memory also keeps
// glibc's cache of thread stacks and its per-thread arenas.
constexpr size_t kHeapSlack = 2u << 20;
constexpr long kRssSlackKiB = 64 * 1024;

std::chrono::seconds soakDuration() {
  const char* s = std::getenv("TESSAVO_SOAK_SECONDS");
  return std::chrono::seconds(s ? std::atoi(s) : 30);
}

// What the process holds: the levels that must come back after the load.
struct Levels {
  long threads = 0;
  long fds = 0;
  long rssKiB = 0;
  size_t heapBytes = 0;  // bytes allocated and not freed
};

Levels levels() {
  Levels l;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) l.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) l.rssKiB = std::stol(line.substr(6));
  }
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++l.fds;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  l.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
  l.heapBytes = mallinfo2().uordblks;
#endif
  return l;
}

std::string describe(const Levels& l) {
  return std::to_string(l.threads) + " threads, " + std::to_string(l.fds) + " descriptors, " +
         std::to_string(l.rssKiB) + " KiB resident, " + std::to_string(l.heapBytes) + " heap bytes";
}

// The local server: greets, reads a transfer's id and length, echoes exactly that many bytes
// and closes. It records which transfers it finished, and counts its restarts, so that a client
// whose connection stalls can tell an expected stall (the server went away meanwhile, and the
// tunnel does not pass that on to a client that only waits) from a fault.
class SoakServer {
 public:
  explicit SoakServer(uint16_t port) : port_(port) { start(); }
  ~SoakServer() { stop(); }

  void start() {
    server_ = std::make_unique<TcpServer>([this](Stream& s) { handle(s); }, port_);
    ++generation_;
  }
  void stop() {
    if (!server_) return;
    ++generation_;
    server_.reset();  // closes every connection and joins its thread
  }
  void restart(Clock::duration down) {
    stop();
    std::unique_lock lock(mu_);
    // Down time is part of the load: forwarded connections meanwhile find no server.
    cv_.wait_for(lock, down, [&] { return quitting_; });
    lock.unlock();
    start();
  }
  void quit() {
    std::lock_guard lock(mu_);
    quitting_ = true;
    cv_.notify_all();
  }
  bool quitting() {
    std::lock_guard lock(mu_);
    return quitting_;
  }
  bool finished(uint64_t id) {
    std::lock_guard lock(mu_);
    return finished_.count(id) != 0;
  }
  // Odd while the server is down; every stop and start counts one up.
  int generation() const { return generation_.load(); }
  int restarts() const { return generation_.load() / 2; }
  // Waits between restarts; false once the soak is over.
  bool pause(Clock::duration d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return quitting_; });
  }

 private:
  void handle(Stream& s) {
    if (s.write(std::as_bytes(std::span(&kGreeting, 1)), nullptr)) return;
    unsigned char header[16];
    if (readHeader(s, header, sizeof header) != sizeof header) return;
    uint64_t id = 0, length = 0;
    std::memcpy(&id, header, 8);
    std::memcpy(&length, header + 8, 8);
    std::vector<std::byte> buf(16 * 1024);
    uint64_t echoed = 0;
    while (echoed < length) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - echoed));
      auto r = s.read(std::span(buf).first(want), nullptr);
      if (r.n > 0 && s.write(std::span(buf).first(r.n), nullptr)) break;
      echoed += r.n;
      if (r.err) break;
    }
    if (echoed < length) return;
    std::lock_guard lock(mu_);
    finished_.insert(id);
  }
  static size_t readHeader(Stream& s, unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = s.read(std::as_writable_bytes(std::span(out + got, n - got)), nullptr);
      got += r.n;
      if (r.err) break;
    }
    return got;
  }

  const uint16_t port_;
  std::unique_ptr<TcpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quitting_ = false;
  std::set<uint64_t> finished_;
  std::atomic<int> generation_{-1};
};

struct Tally {
  std::atomic<int> completed{0}, resetByClient{0}, cutOff{0};
  std::mutex mu;
  std::vector<std::string> faults;
  void fault(const std::string& what) {
    std::lock_guard lock(mu);
    faults.push_back(what);
  }
};

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One transfer: sends the header and `length` random bytes while reading the echo, every byte
// checked against what was sent. `stopAt` (1 to length - 1) breaks the transfer off after that
// many bytes were sent, with a reset or a close.
void transfer(uint16_t publicPort, SoakServer& server, Tally& tally, uint64_t id, size_t length,
              std::optional<size_t> stopAt, bool reset, std::mt19937_64& rng) {
  std::vector<unsigned char> out(16 + length);
  std::memcpy(out.data(), &id, 8);
  const uint64_t len64 = length;
  std::memcpy(out.data() + 8, &len64, 8);
  for (size_t i = 16; i < out.size(); ++i) out[i] = static_cast<unsigned char>(rng());
  const int fd = connectTo(publicPort);
  if (fd < 0) {
    tally.fault("transfer " + std::to_string(id) + ": the relay refused the connection");
    return;
  }
  // The server was up all along when its generation is still this even one.
  const int generationAtStart = server.generation();
  auto serverUpAllAlong = [&] {
    return generationAtStart % 2 == 0 && server.generation() == generationAtStart;
  };
  const size_t sendLimit = 16 + (stopAt ? *stopAt : length);
  bool greeted = false;
  size_t sent = 0, received = 0;
  std::vector<unsigned char> in(64 * 1024);
  auto lastProgress = Clock::now();
  enum { going, done, ended, stalled } state = going;
  while (state == going) {
    if (stopAt && sent == sendLimit) break;
    pollfd p{fd, static_cast<short>(POLLIN | (greeted && sent < sendLimit ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, 100);
    if (n == 0) {
      // A client that only waits is never told that a restart cut its local side off (the
      // tunnel does not pass the end on), so after a restart it gives up; with the server up
      // all along, a lasting stall is a fault.
      const auto idle = Clock::now() - lastProgress;
      if (!serverUpAllAlong() && idle > kGiveUpAfterRestart) state = ended;
      if (idle > kStallLimit) state = stalled;
      continue;
    }
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t w = ::send(fd, out.data() + sent, sendLimit - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        lastProgress = Clock::now();
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t r = ::recv(fd, in.data(), in.size(), 0);
      if (r <= 0) {
        state = ended;
        break;
      }
      auto got = static_cast<size_t>(r);
      const unsigned char* echo = in.data();
      if (!greeted) {
        if (in[0] != static_cast<unsigned char>(kGreeting)) {
          tally.fault("transfer " + std::to_string(id) + ": no greeting from the server");
          state = ended;
          break;
        }
        greeted = true;
        ++echo;
        --got;
      }
      if (received + got > length || std::memcmp(echo, out.data() + 16 + received, got) != 0) {
        tally.fault("transfer " + std::to_string(id) + ": echo altered after " +
                    std::to_string(received) + " of " + std::to_string(length) + " bytes");
        state = ended;
        break;
      }
      received += got;
      lastProgress = Clock::now();
      if (received == length) state = done;
    }
  }
  if (stopAt && state == going) {
    if (reset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    ++tally.resetByClient;
    return;
  }
  ::close(fd);
  switch (state) {
    case done:
      ++tally.completed;
      break;
    case stalled:
      tally.fault("transfer " + std::to_string(id) + " of " + std::to_string(length) +
                  " bytes stalled after " + std::to_string(received) + " came back");
      break;
    default:
      // Ended early: fine when the server never had it or a restart cut it off; a transfer the
      // server finished must have arrived whole.
      if (server.finished(id)) {
        tally.fault("transfer " + std::to_string(id) + ": the server echoed all " +
                    std::to_string(length) + " bytes but only " + std::to_string(received) +
                    " arrived");
      } else if (!serverUpAllAlong()) {
        ++tally.cutOff;
      } else {
        tally.fault("transfer " + std::to_string(id) + " ended after " + std::to_string(received) +
                    " of " + std::to_string(length) + " bytes with the server up all along");
      }
  }
}

size_t randomLength(std::mt19937_64& rng) {
  // Log-uniform from 1 byte to kMaxTransfer: many small transfers, some large.
  std::uniform_real_distribution<double> exp(0, std::log2(static_cast<double>(kMaxTransfer)));
  return std::max<size_t>(1, static_cast<size_t>(std::exp2(exp(rng))));
}

// Waits (bounded) until the levels are back within the tolerances; the last levels seen.
Levels settle(const Levels& base, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  Levels now = levels();
  while (Clock::now() < until) {
    if (now.threads <= base.threads && now.fds <= base.fds &&
        now.heapBytes <= base.heapBytes + kHeapSlack) {
      break;
    }
    std::this_thread::sleep_for(50ms);
    now = levels();
  }
  return now;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    resetConnectionState();
  }
  void TearDown() override {
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
  }
  Timing saved_;
};

TEST_F(Soak, ClientResetsAndServerRestartsLoseNothingAndLeakNothing) {
  const uint16_t localPort = unusedPort();
  setLocalServicePortForTests(localPort);
  SoakServer server(localPort);
  auto relay = TestRelay::start(R"({"hostKey": "primary", "address": {"host": "127.0.0.1"}})");
  ASSERT_TRUE(relay);

  StateLog log;
  auto [app, cancelApp] = Context::withCancel(Context::background());
  auto published = std::make_shared<std::atomic<bool>>(false);
  const RelayHostKey keys[] = {kPrimaryHostKey};
  auto attempt = std::async(std::launch::async, [&, app = app] {
    return tryRelayWith(app, app, relay->addr(), "tcp", published, keys);
  });
  ASSERT_TRUE(log.waitFor([](const StateSnapshot& s) { return s.kind == StatusKind::online; }));
  const auto endpoint = endpointText();
  const auto publicPort = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));

  // One transfer first, so that what is made once per process (libssh's and the allocator's
  // own state) is part of the levels before the load.
  Tally warmup;
  std::mt19937_64 rng(1);
  transfer(publicPort, server, warmup, 0, 1000, std::nullopt, false, rng);
  ASSERT_EQ(warmup.completed, 1) << (warmup.faults.empty() ? "" : warmup.faults[0]);
  server.restart(0ms);  // the server's finished connections let go of their descriptors
  const Levels before = levels();

  Tally tally;
  std::atomic<uint64_t> nextId{1};
  const auto end = Clock::now() + soakDuration();
  std::thread restarter([&] {
    std::mt19937_64 r(2);
    auto pick = [&](const Clock::duration(&range)[2]) {
      return range[0] +
             std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                 0, std::chrono::duration_cast<std::chrono::milliseconds>(range[1] - range[0])
                        .count())(r));
    };
    while (server.pause(pick(kServerUp))) server.restart(pick(kServerDown));
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937_64 r(100 + static_cast<uint64_t>(c));
      while (Clock::now() < end) {
        const size_t length = randomLength(r);
        const int roll = static_cast<int>(r() % 100);
        std::optional<size_t> stopAt;
        if (length > 1 && roll < kResetPercent + kCloseEarlyPercent) {
          stopAt = 1 + r() % (length - 1);
        }
        transfer(publicPort, server, tally, nextId++, length, stopAt, roll < kResetPercent, r);
      }
    });
  }
  for (auto& t : clients) t.join();
  server.quit();
  restarter.join();

  // The first faults say the most; thousands of the same say nothing more.
  for (size_t i = 0; i < std::min<size_t>(tally.faults.size(), 20); ++i) {
    ADD_FAILURE() << tally.faults[i];
  }
  if (!tally.faults.empty()) {
    ADD_FAILURE() << tally.faults.size() << " faults; the relay's last events:";
    const auto events = relay->events();
    for (size_t i = events.size() > 40 ? events.size() - 40 : 0; i < events.size(); ++i) {
      std::printf("  %lld %s\n", events[i].seq, events[i].name.c_str());
    }
  }
  EXPECT_GT(tally.completed, kClients) << "the load hardly moved anything";
  RecordProperty("completed", tally.completed.load());
  RecordProperty("resetByClient", tally.resetByClient.load());
  RecordProperty("cutOffByRestart", tally.cutOff.load());
  std::printf(
      "soak: %d transfers completed, %d broken off by their client, %d cut off by one of "
      "%d restarts of the local server\n",
      tally.completed.load(), tally.resetByClient.load(), tally.cutOff.load(), server.restarts());

  // Pairs whose client left keep their local connection until the local server closes it; a
  // last restart closes them all, as any restart of the real server would.
  server.restart(0ms);
  const Levels after = settle(before, 30s);
  EXPECT_LE(after.threads, before.threads)
      << "before: " << describe(before) << "\nafter: " << describe(after);
  EXPECT_LE(after.fds, before.fds)
      << "before: " << describe(before) << "\nafter: " << describe(after);
  EXPECT_LE(after.heapBytes, before.heapBytes + kHeapSlack)
      << "before: " << describe(before) << "\nafter: " << describe(after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory in quarantine, so resident memory says
  // something only without them.
  EXPECT_LE(after.rssKiB, before.rssKiB + kRssSlackKiB)
      << "before: " << describe(before) << "\nafter: " << describe(after);
#endif
  std::printf("levels before: %s\nlevels after: %s\n", describe(before).c_str(),
              describe(after).c_str());

  // The tunnel still carries a transfer.
  Tally last;
  transfer(publicPort, server, last, nextId++, 100000, std::nullopt, false, rng);
  EXPECT_EQ(last.completed, 1) << (last.faults.empty() ? "" : last.faults[0]);

  cancelApp();
  EXPECT_EQ(attempt.get(), errCanceled());
}

}  // namespace
}  // namespace tessavo::testing
