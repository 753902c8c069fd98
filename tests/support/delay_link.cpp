#include "tests/support/delay_link.h"

#include <condition_variable>
#include <deque>
#include <tuple>

namespace tessavo::testing {

// One direction of a joined connection: a reader that stamps what arrives with when it is due,
// and a writer that passes it on then. The queue between them has no bound: the windows of
// whatever runs over the link bound it.
class DelayLink::Pipe {
 public:
  Pipe(TcpStream& from, TcpStream& to, Clock::duration delay, ContextPtr ctx)
      : from_(from), to_(to), delay_(delay), ctx_(std::move(ctx)) {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  ~Pipe() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    reader_.join();
    writer_.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::vector<std::byte> data;  // empty: the end of the stream
  };

  void push(Piece p) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
    cv_.notify_all();
  }

  void readLoop() {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      const ReadResult r = from_.read(buf, ctx_);
      if (r.n > 0) push({Clock::now() + delay_, {buf.begin(), buf.begin() + r.n}});
      if (r.err) {
        push({Clock::now() + delay_, {}});
        return;
      }
    }
  }

  void writeLoop() {
    for (;;) {
      Piece p;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      if (ctx_->waitUntil(p.due)) return;  // the link is going away
      if (p.data.empty()) {
        (void)to_.closeWrite();
        return;
      }
      if (to_.write(p.data, ctx_)) return;
    }
  }

  TcpStream& from_;
  TcpStream& to_;
  const Clock::duration delay_;
  const ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  bool stopped_ = false;
  std::thread reader_;
  std::thread writer_;
};

struct DelayLink::Joined {
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;
  std::unique_ptr<Pipe> up;
  std::unique_ptr<Pipe> down;
};

DelayLink::DelayLink(uint16_t targetPort, Clock::duration roundTrip)
    : target_(targetPort), oneWay_(roundTrip / 2) {
  std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

DelayLink::~DelayLink() {
  cancel_();  // ends every read, write and wait of the pipes
  acceptor_.close();
  acceptor_thread_.join();
  for (auto& j : joined_) {
    j->client->close();
    j->server->close();
    j->up.reset();
    j->down.reset();
  }
}

void DelayLink::acceptLoop() {
  for (;;) {
    auto client = acceptor_.accept(ctx_);
    if (!client.ok()) return;
    auto server = dialTcp("127.0.0.1", target_, std::chrono::seconds(5));
    if (!server.ok()) continue;  // the client's connection closes with it
    auto j = std::make_unique<Joined>();
    j->client = std::move(client.value);
    j->server = std::move(server.value);
    j->up = std::make_unique<Pipe>(*j->client, *j->server, oneWay_, ctx_);
    j->down = std::make_unique<Pipe>(*j->server, *j->client, oneWay_, ctx_);
    std::lock_guard lock(mu_);
    joined_.push_back(std::move(j));
  }
}

}  // namespace tessavo::testing
