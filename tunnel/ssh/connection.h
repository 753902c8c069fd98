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
//
// The class is spread over files by role:
//   connection_api.cpp       the blocking calls of the callers' threads
//   connection.cpp           the I/O thread's loop: run, serve, keep-alives, posted commands
//   dial.cpp                 the dial steps: TCP connect, handshake, host key, authentication
//   connection_ops.cpp       requests that wait for a reply (forwards, sessions, pty, shell)
//   channel_io.cpp           moving channel data between libssh and the buffers; callbacks
//   channel_join.cpp         forwarded channels joined to local TCP sockets
//   connection_teardown.cpp  the end: letting go of the session and failing every waiter
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "tunnel/ssh/channel_state.h"
#include "tunnel/ssh/client.h"
#include "tunnel/ssh/libssh.h"
#include "tunnel/ssh/waker.h"

namespace tessavo::ssh::detail {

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

  ReadResult read(ChannelState& channel, StreamId stream, std::span<std::byte> buf,
                  const ContextPtr& ctx);
  Error write(ChannelState& channel, std::span<const std::byte> data, const ContextPtr& ctx);
  Error closeInput(const std::shared_ptr<ChannelState>& channel);
  void closeReader(ChannelState& channel, StreamId stream);
  void closeChannel(const std::shared_ptr<ChannelState>& channel);
  // Copies between a forwarded channel and sock on the I/O thread (see ForwardedStream::join).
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

  // How a libssh call that drive() repeated until it answered ended.
  struct Driven {
    enum class End {
      answered,  // rc is libssh's answer
      aborted,   // the connection is closing
      lost,      // libssh dropped the socket; sshError() says why
    };
    End end = End::answered;
    int rc = SSH_ERROR;
    bool is(int answer) const { return end == End::answered && rc == answer; }
  };

  // Caller side (connection_api.cpp).
  void post(std::function<void()> command);
  Error runOp(const std::shared_ptr<Op>& op, const ContextPtr& ctx);
  Error brokenLocked() const;

  // I/O thread: the loop (connection.cpp).
  void run();
  Error serve();
  // Sends the keep-alive that is due; an error once too many went unanswered. Gives the poll's
  // timeout until the next one (-1: none).
  Error keepAlive(std::chrono::steady_clock::time_point& next, int& timeoutMs);
  void runCommands();
  Error sshError(const std::string& what) const;
  static int onWake(socket_t, int, void* user);

  // I/O thread: dialling (dial.cpp).
  Error connectSocket();
  Error handshake();
  Error verifyHostKey();
  Error authenticate();
  Error authKeyboardInteractive(Driven& result);
  // Calls `call` until it answers anything but `again`, waiting for the socket in between.
  template <typename Call>
  Driven drive(Call call, int again);

  // I/O thread: requests awaiting replies (connection_ops.cpp).
  void stepOps();
  // A "tcpip-forward" is waiting for its reply.
  bool listenPending() const;
  void failOpsLocked(const Error& end);

  // I/O thread: channel data (channel_io.cpp).
  void pumpChannels();
  void pumpChannel(const std::shared_ptr<ChannelState>& c);
  void pullInput(ChannelState& c);
  bool pushOutput(ChannelState& c);
  void releaseChannel(ChannelState& c);
  void dropOutputLocked(ChannelState& c);
  void adoptChannel(const std::shared_ptr<ChannelState>& c, ssh_channel ch);
  // Tunes a forwarded channel's receive window to what the link and the local side carry.
  void tuneWindow(ChannelState& c);
  // libssh callbacks, inside libssh's packet handling.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void onEof(ssh_session, ssh_channel, void* user);
  static void onClose(ssh_session, ssh_channel, void* user);
  static int onMessage(ssh_session, ssh_message msg, void* user);
  int acceptForwarded(ssh_message msg);

  // I/O thread: joined sockets (channel_join.cpp).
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

  // I/O thread: the end (connection_teardown.cpp).
  void teardown(const Error& why);
  void finishLocked(const Error& end);

  static constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);  // INVALID_SOCKET too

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
  WindowPath window_;  // the forwarded channels' receive windows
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
