// One SSH connection and the I/O thread that owns its libssh session.
//
// libssh sessions are not thread-safe, so every libssh call happens on the I/O thread. Callers
// post commands (run in the order posted) and wait on condition variables for the answer, their
// context, or the connection's end. Channel data moves through bounded per-stream buffers:
// libssh's data callback takes only what fits, the rest stays in libssh, whose window then stops
// growing; as a reader makes room the I/O thread pulls more. A write returns once its bytes are
// in the channel's bounded send buffer (it waits only while that is full), so the writer fills it
// while the I/O thread encrypts; the I/O thread sends only as far as the peer's window and the
// socket take, so a peer that stops reading still holds writers back.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "tunnel/ssh/client.h"
#include "tunnel/ssh/libssh.h"
#include "tunnel/ssh/waker.h"

namespace tessavo::ssh::detail {

// Bytes received on one stream of a channel and not yet read. Fixed capacity; the memory is
// taken at the first push (most forwarded connections are idle most of the time) and can be
// given back while empty.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : capacity_(capacity) {}
  size_t size() const { return size_; }
  size_t room() const { return capacity_ - size_; }
  void push(const std::byte* data, size_t n);
  size_t pop(std::span<std::byte> out);
  // The oldest bytes that lie in one piece, and dropping them once they are used.
  std::span<const std::byte> front() const;
  void consume(size_t n);
  void clear() { head_ = size_ = 0; }
  void releaseIfEmpty();

 private:
  std::unique_ptr<std::byte[]> buf_;
  size_t capacity_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// A TCP socket joined to a forwarded channel (Stream::joinSocket): the I/O thread copies both
// ways itself. I/O thread only.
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

// One channel as both sides see it. Fields below `ch` are guarded by the connection's mutex.
struct ChannelState {
  ChannelState(ChannelKind kind, size_t bufferSize);

  const ChannelKind kind;
  Connection* owner = nullptr;  // set on the I/O thread before any callback can run
  ssh_channel ch = nullptr;     // I/O thread only
  ssh_channel_callbacks_struct callbacks{};

  // Per stream: 0 channel data, 1 extended data.
  struct Input {
    explicit Input(size_t capacity) : buf(capacity) {}
    RingBuffer buf;
    uint32_t inLibssh = 0;  // received but left in libssh's buffer, waiting for room
    bool readerClosed = false;
  };
  Input in[2];
  bool remoteEof = false;
  bool remoteClosed = false;

  // Written and not yet handed to libssh: `queued` fills from writers; the I/O thread swaps it
  // for the emptied `sending` and hands that to libssh as the window allows. `unsent` counts
  // both and is what writers wait on.
  std::vector<std::byte> queued;
  std::vector<std::byte> sending;  // I/O thread only, except for the swap (under the mutex)
  size_t sendingDone = 0;          // I/O thread only
  size_t unsent = 0;
  bool eofRequested = false;  // send EOF once the queued bytes are out
  bool eofSent = false;
  // The owner closed it: the I/O thread sends what was queued, then closes and frees it.
  bool closeRequested = false;
  bool closeSent = false;
  Error failure;  // set when the channel can no longer be used

  std::condition_variable cv;  // readers and writers of this channel

  std::unique_ptr<SocketJoin> join;  // I/O thread only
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string addr, DialConfig config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the I/O thread, which dials; waits for the outcome or ctx. When ctx ends first the
  // attempt is abandoned and its thread ends by itself.
  Error dial(const ContextPtr& ctx);

  Result<std::shared_ptr<ListenerState>> listen(const std::string& address, uint16_t port,
                                                const ContextPtr& ctx);
  // Sends "cancel-tcpip-forward" without waiting for the reply; ends accept().
  void closeListener(const std::shared_ptr<ListenerState>& listener);
  Result<std::shared_ptr<ChannelState>> accept(const std::shared_ptr<ListenerState>& listener,
                                               const ContextPtr& ctx);

  Result<std::shared_ptr<ChannelState>> openSession(const ContextPtr& ctx);
  Error requestPty(const std::shared_ptr<ChannelState>& channel, const PtyRequest& pty,
                   const ContextPtr& ctx);
  Error requestShell(const std::shared_ptr<ChannelState>& channel, const ContextPtr& ctx);

  ReadResult read(ChannelState& channel, int stream, std::span<std::byte> buf,
                  const ContextPtr& ctx);
  Error write(ChannelState& channel, std::span<const std::byte> data, const ContextPtr& ctx);
  Error closeInput(const std::shared_ptr<ChannelState>& channel);
  void closeReader(ChannelState& channel, int stream);
  void closeChannel(const std::shared_ptr<ChannelState>& channel);
  // Copies between a forwarded channel and sock on the I/O thread (see Stream::joinSocket).
  // False, with nothing done, once the connection is closing or closed.
  bool joinSocket(const std::shared_ptr<ChannelState>& channel, SocketHandle sock,
                  std::function<void()> done);

  // Ends the connection and waits until the I/O thread has let go of the session.
  void close();
  // Waits until the connection has ended, or ctx; why it ended, or ctx's error.
  Error waitEnd(const ContextPtr& ctx);

 private:
  struct Op;
  struct GlobalOp;
  struct ListenOp;
  struct CancelForwardOp;
  struct OpenSessionOp;
  struct ChannelRequestOp;

  // Caller side.
  void post(std::function<void()> command);
  template <typename Done>
  Error waitFor(std::condition_variable& cv, const ContextPtr& ctx, Done done,
                std::unique_lock<std::mutex>& lock);
  Error runOp(const std::shared_ptr<Op>& op, const ContextPtr& ctx);
  Error brokenLocked() const;

  // I/O thread.
  static constexpr int kAborted = -1000000;  // drive(): the connection is closing
  static constexpr int kLost = -1000001;     // drive(): libssh dropped the socket
  void run();
  Error connectSocket();
  Error handshake();
  Error verifyHostKey();
  Error authenticate();
  Error authKeyboardInteractive(int& rc);
  template <typename Call>
  int drive(Call call, int again);
  Error sshError(const std::string& what) const;
  Error serve();
  // Sends the keep-alive that is due; an error once too many went unanswered. Gives the poll's
  // timeout until the next one (-1: none).
  Error keepAlive(std::chrono::steady_clock::time_point& next, int& timeoutMs);
  void runCommands();
  void stepOps();
  void pumpChannels();
  void pumpChannel(const std::shared_ptr<ChannelState>& c);
  void pullInput(ChannelState& c);
  bool pushOutput(ChannelState& c);
  void releaseChannel(ChannelState& c);
  void dropOutputLocked(ChannelState& c);
  void adoptChannel(const std::shared_ptr<ChannelState>& c, ssh_channel ch);
  // Joined sockets (channel_join.cpp).
  void startJoins();
  void pumpJoin(ChannelState& c);
  void joinToLocal(ChannelState& c);
  void joinToRemote(ChannelState& c);
  // How much of the joined socket may be read now (0: nothing).
  size_t localReadLimit(ChannelState& c);
  // Ends both directions of a join now (a reset, a broken channel), dropping what waits.
  void cutJoin(ChannelState& c);
  int joinedData(ChannelState& c, const std::byte* data, uint32_t len);
  size_t sendToLocal(ChannelState& c, std::span<const std::byte> data);
  std::function<void()> endJoin(ChannelState& c);
  void endAllJoins();
  static int onJoinReady(socket_t, int revents, void* user);
  void teardown(const Error& why);
  void finishLocked(const Error& end);

  // libssh callbacks (I/O thread).
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void onEof(ssh_session, ssh_channel, void* user);
  static void onClose(ssh_session, ssh_channel, void* user);
  static int onMessage(ssh_session, ssh_message msg, void* user);
  static int onWake(socket_t, int, void* user);
  int acceptForwarded(ssh_message msg);

  const std::string addr_;
  const DialConfig config_;
  Waker waker_;

  // I/O thread only.
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  tessavo_keepalive_struct* keepAlive_ = nullptr;
  SocketHandle sock_;  // ours to close, unless libssh already has
  std::vector<std::shared_ptr<ChannelState>> channels_;
  std::vector<std::shared_ptr<ListenerState>> listeners_;  // granted and not closed
  std::vector<std::shared_ptr<Op>> ops_;
  // Forwarded channels that arrived while a "tcpip-forward" reply was being processed, before
  // the listener they belong to was registered.
  std::vector<std::pair<uint16_t, std::shared_ptr<ChannelState>>> unclaimed_;
  std::vector<std::byte> scratch_;
  size_t pumpStart_ = 0;
  bool drainedInTurn_ = false;  // the waker was drained since the loop turn began

  // Shared, guarded by mu_.
  std::mutex mu_;
  std::condition_variable stateCv_;  // dial outcome and the I/O thread's end
  std::deque<std::function<void()>> commands_;
  std::vector<std::shared_ptr<Op>> pendingOps_;  // posted, not yet taken by the I/O thread
  // Joins asked for and not yet started by the I/O thread.
  std::vector<std::pair<std::shared_ptr<ChannelState>, std::unique_ptr<SocketJoin>>> pendingJoins_;
  bool started_ = false;
  bool dialed_ = false;
  Error dialErr_;
  bool closing_ = false;
  bool finished_ = false;
  Error failure_;  // why the connection ended
};

}  // namespace tessavo::ssh::detail
