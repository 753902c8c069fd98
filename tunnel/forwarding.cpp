#include "tunnel/forwarding.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "base/tcp.h"
#include "base/timing.h"
#include "tunnel/local_service.h"
#include "tunnel/local_status.h"

namespace tessavo {
namespace {

// Closes a pair once, local first: when both directions have ended, or at once when one breaks
// (which also ends the other direction's blocked read or write).
class PairEnd {
 public:
  PairEnd(Stream& forwarded, Stream& local) : forwarded_(forwarded), local_(local) {}
  void close() {
    std::call_once(once_, [this] {
      local_.close();
      forwarded_.close();
    });
  }

 private:
  Stream& forwarded_;
  Stream& local_;
  std::once_flag once_;
};

// One direction of a pair. The end of its source goes on as a half-close of its destination,
// after every byte read before it; a failure of either side ends the whole pair at once.
void copyStream(Stream& from, Stream& to, PairEnd& end) {
  std::unique_ptr<std::byte[]> buf(new std::byte[kCopyBufferSize]);
  const std::span<std::byte> whole(buf.get(), kCopyBufferSize);
  for (;;) {
    const ReadResult r = from.read(whole, nullptr);
    if (r.n > 0 && to.write(whole.first(r.n), nullptr)) break;
    if (!r.err) continue;
    if (r.err.is(errEndOfStream()) && !to.closeWrite()) return;
    break;
  }
  end.close();
}

// Lets the forwarded stream copy both directions itself (an SSH channel does it on its
// connection's I/O thread: no hand-off between threads per chunk); done follows both ends.
// False when it cannot.
bool joinInside(Stream& forwarded, Stream& local, std::function<void()> done) {
  const std::intptr_t sock = local.nativeSocket();
  return sock != -1 && forwarded.joinSocket(sock, std::move(done));
}

// joinInside, waiting for both directions to end.
bool copyInside(Stream& forwarded, Stream& local) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  auto done = std::make_shared<Done>();
  if (!joinInside(forwarded, local, [done] {
        std::lock_guard lock(done->mu);
        done->set = true;
        done->cv.notify_all();
      })) {
    return false;
  }
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->set; });
  return true;
}

struct Pair {
  std::unique_ptr<Stream> forwarded;
  std::unique_ptr<Stream> local;
  // As proxy ends a pair: local first.
  void close() {
    local->close();
    forwarded->close();
  }
};

void startProxy(std::unique_ptr<Stream> forwarded, std::unique_ptr<Stream> local) {
  auto pair = std::make_shared<Pair>(Pair{std::move(forwarded), std::move(local)});
  // A forwarded stream that copies by itself is the pair's task: no thread waits for it, and the
  // pair ends as proxy ends one, local first, when both directions have.
  if (joinInside(*pair->forwarded, *pair->local, [pair] { pair->close(); })) return;
  try {
    std::thread([pair] { proxy(std::move(pair->forwarded), std::move(pair->local)); }).detach();
  } catch (const std::system_error&) {
    // No task for this pair: the remote client sees its connection closed, as when the local
    // server cannot be reached.
    pair->close();
  }
}

}  // namespace

void proxy(std::unique_ptr<Stream> forwarded, std::unique_ptr<Stream> local) {
  if (copyInside(*forwarded, *local)) {
    local->close();
    forwarded->close();
    return;
  }
  PairEnd end(*forwarded, *local);
  try {
    std::thread toRemote([&] { copyStream(*local, *forwarded, end); });
    copyStream(*forwarded, *local, end);
    toRemote.join();
  } catch (const std::system_error&) {
    // The second copy could not start: the pair cannot run, so it ends as a closed connection.
  }
  end.close();
}

void acceptLoop(std::shared_ptr<Acceptor> listener) {
  for (;;) {
    auto accepted = listener->accept(nullptr);
    if (!accepted.ok() || !accepted.value) return;
    std::unique_ptr<Stream> forwarded = std::move(accepted.value);
    auto local = dialTcp(kLocalServiceHost, localServicePort(), timing().localDial.get());
    noteLocalDial(local.ok());
    if (!local.ok()) {
      forwarded->close();
      continue;
    }
    startProxy(std::move(forwarded), std::move(local.value));
  }
}

Error startAcceptLoop(std::shared_ptr<Acceptor> listener) {
  try {
    std::thread([listener = std::move(listener)] { acceptLoop(listener); }).detach();
  } catch (const std::system_error& e) {
    return Error::make(std::string("accept loop: ") + e.what());
  }
  return {};
}

}  // namespace tessavo
