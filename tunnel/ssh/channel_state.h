// What the SSH connection keeps per channel and per granted forward. Each channel is split by
// who may touch what: `io` belongs to the connection's I/O thread alone, `shared` is guarded by
// the connection's mutex (callers read and write through it, the I/O thread fills and drains it).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/ssh/libssh.h"
#include "tunnel/ssh/ring_buffer.h"
#include "tunnel/ssh/waker.h"
#include "tunnel/ssh/window_tuner.h"

namespace tessavo::ssh::detail {

// Unread bytes kept per stream of a channel, beyond what libssh itself holds (at most one window:
// what the window and libssh's buffers hold together never exceeds the channel's maximum).
inline constexpr size_t kStreamBuffer = 256 * 1024;
// Bytes handed to libssh per write call and per pull.
inline constexpr size_t kChunk = 256 * 1024;
// Written bytes a channel holds before writers wait: enough for the writer to fill while the I/O
// thread encrypts the previous lot, and a bound on what a peer that stops reading leaves queued.
inline constexpr size_t kSendBuffer = 256 * 1024;

// The two streams of a channel's incoming data, as SSH numbers them.
enum class StreamId { data = 0, extended = 1 };
inline constexpr std::array<StreamId, 2> kStreamIds{StreamId::data, StreamId::extended};
constexpr StreamId otherStream(StreamId s) {
  return s == StreamId::data ? StreamId::extended : StreamId::data;
}

// A TCP socket joined to a forwarded channel (see channel_join.cpp): the I/O thread copies both
// ways itself.
struct SocketJoin {
  SocketHandle sock;
  std::function<void()> done;  // called once both directions have ended
  tessavo_watch_struct* watch = nullptr;
  // Ended, passing the end on (see channel_join.cpp) or cut.
  bool toLocalEnded = false;   // channel to socket
  bool toRemoteEnded = false;  // socket to channel
  // Unknown until a call finds the socket not ready; then set again by the poll.
  bool readable = true;
  bool writable = true;
};

enum class ChannelKind { session, forwarded };

class Connection;

struct ChannelState {
  ChannelState(ChannelKind kind, size_t bufferSize);

  const ChannelKind kind;

  // The I/O thread's alone.
  struct IoSide {
    Connection* owner = nullptr;  // set before any callback can run
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    // Written bytes being handed to libssh as the window allows; swapped, under the mutex, with
    // the emptied Shared::queued once they are all out.
    std::vector<std::byte> sending;
    size_t sendingDone = 0;
    std::unique_ptr<SocketJoin> join;
    std::optional<WindowTuner> window;  // forwarded channels
  } io;

  // Guarded by the connection's mutex.
  struct Shared {
    struct Input {
      explicit Input(size_t capacity) : buf(capacity) {}
      RingBuffer buf;
      uint32_t inLibssh = 0;  // received but left in libssh's buffer, waiting for room
      bool readerClosed = false;
    };
    Shared(size_t dataBuffer, size_t extendedBuffer)
        : inputs{Input(dataBuffer), Input(extendedBuffer)} {}
    std::array<Input, 2> inputs;  // by StreamId
    Input& in(StreamId s) { return inputs[static_cast<size_t>(s)]; }
    const Input& in(StreamId s) const { return inputs[static_cast<size_t>(s)]; }
    bool remoteEof = false;
    bool remoteClosed = false;

    // Written and not yet handed to libssh: `queued` fills from writers; the I/O thread swaps it
    // for its emptied IoSide::sending. `unsent` counts both and is what writers wait on.
    std::vector<std::byte> queued;
    size_t unsent = 0;
    bool eofRequested = false;  // send EOF once the queued bytes are out
    bool eofSent = false;
    // The owner closed it: the I/O thread sends what was queued, then closes and frees it.
    bool closeRequested = false;
    bool closeSent = false;
    Error failure;  // set when the channel can no longer be used

    std::condition_variable cv;  // readers and writers of this channel
  } shared;
};

// A granted "tcpip-forward". Guarded by the connection's mutex.
struct ListenerState {
  std::string address;
  uint16_t port = 0;
  std::deque<std::shared_ptr<ChannelState>> ready;  // accepted channels nobody took yet
  bool closed = false;
  Error failure;
  std::condition_variable cv;
};

}  // namespace tessavo::ssh::detail
