// Requests that take several turns of the I/O loop: sent, then answered by the server. A caller
// posts one and waits for it (Connection::runOp); the I/O thread steps it until it finishes.
// Private to the connection's files.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/ssh/connection.h"

namespace tessavo::ssh::detail {

struct Connection::Op {
  virtual ~Op() = default;
  // I/O thread: moves the operation on; true once it has called finish().
  virtual bool step(Connection& c) = 0;
  // I/O thread: the caller stopped waiting before the answer came; undo what the answer made.
  virtual void discard(Connection&) {}
  // Operations with the same key run one after the other: libssh tracks one pending global
  // request per session and one pending request per channel.
  const void* key = nullptr;

  // Guarded by the connection's mutex.
  bool finished = false;
  bool abandoned = false;
  Error err;
  std::condition_variable cv;

  // Records the outcome; true when nobody waits for it any more.
  bool finish(Connection& c, Error e);
};

// A global request: one at a time per session.
struct Connection::GlobalOp : Connection::Op {
  GlobalOp();
};

struct Connection::ListenOp final : Connection::GlobalOp {
  std::string address;
  uint16_t port = 0;
  std::shared_ptr<ListenerState> result;
  bool step(Connection& c) override;
  void discard(Connection& c) override;
};

struct Connection::CancelForwardOp final : Connection::GlobalOp {
  std::string address;
  uint16_t port = 0;
  bool step(Connection& c) override;
};

struct Connection::OpenSessionOp final : Connection::Op {
  OpenSessionOp() { key = this; }
  ssh_channel ch = nullptr;
  std::shared_ptr<ChannelState> result;
  bool step(Connection& c) override;
  void discard(Connection& c) override;
};

// A request on a channel, with want-reply: one at a time per channel.
struct Connection::ChannelRequestOp final : Connection::Op {
  ChannelRequestOp(std::shared_ptr<ChannelState> on, std::string what,
                   std::function<int(ssh_channel)> sender)
      : channel(std::move(on)), name(std::move(what)), send(std::move(sender)) {
    key = channel.get();
  }
  std::shared_ptr<ChannelState> channel;
  std::string name;  // for error texts
  std::function<int(ssh_channel)> send;
  bool step(Connection& c) override;
};

}  // namespace tessavo::ssh::detail
