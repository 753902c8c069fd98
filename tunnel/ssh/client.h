// A thread-safe, blocking SSH client over libssh, in the shape the relay session needs: dial with
// a pinned host key and the relay's login, a remote listener for forwarded connections, and a
// shell session whose output is read as two streams.
//
// One I/O thread per connection owns the libssh session and every channel on it; the calls
// below hand work to that thread and wait for the answer, the caller's context, or the connection
// ending, whichever comes first. Flow control holds end to end: a stream nobody reads stops the
// peer's window from opening, and no buffer grows without bound.
//
// Every object may be used from any thread and destroyed from any thread, in any order:
// listeners, sessions and streams may outlive their Client. Destroying a Client closes it;
// destroying a Listener, a Session or a forwarded Stream closes that. Once the connection is
// closed or lost, every wait on it returns an error (errClosed() after close()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/tcp.h"
#include "tunnel/ssh/window_tuner.h"

namespace tessavo::ssh {

// An Ed25519 key pair made for one connection, held only in memory.
class KeyPair {
 public:
  virtual ~KeyPair() = default;
};

// Generates a fresh Ed25519 key pair from the system's cryptographic random source.
Result<std::shared_ptr<KeyPair>> generateEd25519();

// Wrapped by the errors of requests the server answered with a refusal ("tcpip-forward",
// "pty-req", "shell"), as opposed to failures of the connection: err.is(errRefused()).
const Error& errRefused();

// A host key the server may present, as OpenSSH writes it: type ("ssh-ed25519") and base64 blob.
// Owned, so a dial that outlives its caller's tables still holds what it checks against.
struct HostKey {
  std::string type;
  std::string base64;
};

struct DialConfig {
  std::string user;
  // The host keys the server may present; any other key fails the dial before authentication.
  std::vector<HostKey> hostKeys;
  // Offered first for public-key authentication ("ssh-ed25519"); then the empty password, then
  // keyboard-interactive with empty answers: each at most once, after "none", when the server
  // allows it.
  std::shared_ptr<KeyPair> key;
  // Bounds the TCP connect only; the context given to dial() bounds the whole dial.
  std::chrono::milliseconds connectTimeout{12000};
  // Once connected: a keep-alive request ("keepalive@openssh.com" with want-reply) every
  // interval; when keepAliveMisses of them are still unanswered at the next one, the connection
  // counts as lost. A refusal is an answer. 0: none are sent.
  std::chrono::milliseconds keepAliveInterval{0};
  unsigned keepAliveMisses = 3;
  // Bounds of the forwarded channels' receive windows, which grow with the link.
  WindowLimits window;
};

// What the server observed must match this exactly: terminal "xterm", 80 x 24 characters,
// 640 x 192 pixels, and a mode list holding only the end byte 0.
struct PtyRequest {
  std::string term = "xterm";
  uint32_t cols = 80;
  uint32_t rows = 24;
  uint32_t widthPx = 640;
  uint32_t heightPx = 192;
};

// A forwarded connection (a "forwarded-tcpip" channel): read and written as a Stream, or
// joined with a local TCP connection, which is how the program forwards.
class ForwardedStream : public Stream {
 public:
  // Hands the copying between this channel and local's socket to the SSH connection's I/O
  // thread, so that no other thread touches the bytes: both directions at once, each until its
  // source ends, passing that end on as a half-close once the bytes before it are out; both end
  // at once when either side breaks (a reset, a failed write, a closed channel) or the connection
  // ends. When both have ended, calls done (once, from another thread) and touches the socket no
  // more; the caller then closes both. local stays the caller's and must not be used until done;
  // its socket may be made non-blocking and half-closed. False when the connection is closing or
  // closed (nothing was done, done is never called).
  virtual bool join(TcpStream& local, std::function<void()> done) = 0;
};

// "tcpip-forward" granted by the server. accept() hands out the server's "forwarded-tcpip"
// channels for this forward. Channels are confirmed as they arrive and wait for accept() (a
// bounded number; more are refused), so a remote client never waits for a poll. Channel requests
// on them that want a reply are refused.
class Listener {
 public:
  virtual ~Listener() = default;
  // The port the server assigned.
  virtual uint16_t port() const = 0;
  // Waits for the next forwarded connection; fails once the listener is closed or its
  // connection has ended.
  virtual Result<std::unique_ptr<ForwardedStream>> accept(const ContextPtr& ctx) = 0;
  // Sends "cancel-tcpip-forward" for the same address and port (without waiting for the reply)
  // and ends accept(); forwarded connections not yet accepted are closed. Idempotent.
  virtual void close() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Channel data and extended data of the session, as streams to read (writes fail; close()
  // stops reading that stream and drops what arrives on it). The two share the session's
  // window: a reader far behind on one holds back the other too.
  virtual std::shared_ptr<Stream> stdoutStream() = 0;
  virtual std::shared_ptr<Stream> stderrStream() = 0;
  // "pty-req" with want-reply; an error when refused (wrapping errRefused()) or failed.
  virtual Error requestPty(const PtyRequest& pty, const ContextPtr& ctx) = 0;
  // "shell" with want-reply; an error when refused (wrapping errRefused()) or failed.
  virtual Error shell(const ContextPtr& ctx) = 0;
  // Signals the end of input (EOF on the channel).
  virtual Error closeInput() = 0;
  // Closes the channel; its streams end. Idempotent.
  virtual void close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // "tcpip-forward" with want-reply for bindAddr:port; port 0 lets the server choose. An error
  // that begins with "tcpip-forward" (wrapping errRefused() when the server said no).
  virtual Result<std::unique_ptr<Listener>> listen(const std::string& bindAddr, uint16_t port,
                                                   const ContextPtr& ctx) = 0;
  virtual Result<std::unique_ptr<Session>> newSession(const ContextPtr& ctx) = 0;
  // Waits until the connection ends and gives why (errClosed() after close()), or ctx's error
  // when ctx ends first.
  virtual Error waitEnd(const ContextPtr& ctx) = 0;
  // Disconnects; every channel, listener and stream of this connection fails. What was posted
  // before (closes, a cancelled forward) reaches the server first. Idempotent.
  virtual void close() = 0;
};

// TCP connect within config.connectTimeout, handshake at libssh's default algorithms, host key
// check, then authentication. Ends early with the context's error when ctx ends.
// addr is "host:port" (a bracketed IPv6 literal allowed).
Result<std::unique_ptr<Client>> dial(const std::string& addr, const DialConfig& config,
                                     const ContextPtr& ctx);

}  // namespace tessavo::ssh
