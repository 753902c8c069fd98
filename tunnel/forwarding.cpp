#include "tunnel/forwarding.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/timing.h"
#include "tunnel/local_service.h"
#include "tunnel/local_status.h"

namespace tessavo {
namespace {

// A joined pair, held by the join until it is over.
struct Pair {
  std::unique_ptr<ssh::ForwardedStream> forwarded;
  std::unique_ptr<TcpStream> local;
  std::function<void()> ended;

  void close() {
    local->close();
    forwarded->close();
    if (ended) ended();
  }
};

}  // namespace

void joinPair(std::unique_ptr<ssh::ForwardedStream> forwarded, std::unique_ptr<TcpStream> local,
              std::function<void()> ended) {
  auto pair =
      std::make_shared<Pair>(Pair{std::move(forwarded), std::move(local), std::move(ended)});
  if (pair->forwarded->join(*pair->local, [pair] { pair->close(); })) return;
  // The SSH connection is closing: the remote client sees its connection closed, as when the
  // local server cannot be reached.
  pair->close();
}

void acceptLoop(std::shared_ptr<ssh::Listener> listener) {
  for (;;) {
    auto accepted = listener->accept(nullptr);
    if (!accepted.ok() || !accepted.value) return;
    std::unique_ptr<ssh::ForwardedStream> forwarded = std::move(accepted.value);
    auto local = dialTcp(kLocalServiceHost, localServicePort(), timing().localDial.get());
    noteLocalDial(local.ok());
    if (!local.ok()) {
      forwarded->close();
      continue;
    }
    joinPair(std::move(forwarded), std::move(local.value));
  }
}

Error startAcceptLoop(std::shared_ptr<ssh::Listener> listener) {
  try {
    std::thread([listener = std::move(listener)] { acceptLoop(listener); }).detach();
  } catch (const std::system_error& e) {
    return Error::make(std::string("accept loop: ") + e.what());
  }
  return {};
}

}  // namespace tessavo
