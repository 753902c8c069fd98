// The dial steps of a connection, on its I/O thread: TCP connect, handshake, host key check,
// authentication. Every wait also watches the waker, so abandoning the dial ends it promptly.
#include <cstring>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "base/tcp.h"
#include "tunnel/ssh/connection.h"
#include "tunnel/ssh/keys.h"

namespace tessavo::ssh::detail {
namespace {

// A user's known_hosts files would reorder the host key algorithms libssh offers; this program
// pins its keys itself and reads no files.
#ifdef _WIN32
constexpr const char* kNoFile = "NUL";
#else
constexpr const char* kNoFile = "/dev/null";
#endif

int lastSocketError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

std::string socketErrorText(int code) {
#ifdef _WIN32
  return "socket error " + std::to_string(code);
#else
  return std::strerror(code);
#endif
}

void setNonBlocking(SocketHandle s) {
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on);
#else
  fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
#endif
}

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty();
}

}  // namespace

Error Connection::connectSocket() {
  initSockets();
  std::string host, port;
  if (!splitHostPort(addr_, host, port)) return Error::make("bad address \"" + addr_ + "\"");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error::make("cannot resolve " + host + " (" + std::to_string(rc) + ")");
  }
  const auto until = Clock::now() + config_.connectTimeout;
  Error last = Error::make("no address for " + host);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto s = static_cast<SocketHandle>(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
#ifdef _WIN32
    if (s == static_cast<SocketHandle>(INVALID_SOCKET)) {
#else
    if (s < 0) {
#endif
      last = Error::make("socket: " + socketErrorText(lastSocketError()));
      continue;
    }
    setNonBlocking(s);
    int code = 0;
    if (::connect(s, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
      code = lastSocketError();
#ifdef _WIN32
      const bool pending = code == WSAEWOULDBLOCK;
#else
      const bool pending = code == EINPROGRESS;
#endif
      while (pending) {
        // Rounded up, so the wait never ends before the timeout.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
          code = -1;
          break;
        }
        const Ready r = waitReady(s, POLLOUT, waker_, static_cast<int>(left));
        if (r == Ready::wake) {
          waker_.drain();
          std::lock_guard lock(mu_);
          if (closing_) {
            closeSocket(s);
            freeaddrinfo(found);
            return errClosed();
          }
          continue;
        }
        if (r == Ready::timeout) continue;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        code = err;
        break;
      }
    }
    if (code == 0) {
      freeaddrinfo(found);
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      sock_ = s;
      return {};
    }
    closeSocket(s);
    last = Error::make("connect " + host + ":" + port + ": " +
                       (code == -1 ? std::string("timed out") : socketErrorText(code)));
    if (Clock::now() >= until) break;
  }
  freeaddrinfo(found);
  return last;
}

template <typename Call>
Connection::Driven Connection::drive(Call call, int again) {
  for (;;) {
    const int rc = call();
    if (rc != again) return {Driven::End::answered, rc};
    // libssh closes the socket itself on some failures; nothing is left to wait for then.
    const socket_t fd = ssh_get_fd(session_);
    if (fd == SSH_INVALID_SOCKET) return {Driven::End::lost};
    short events = POLLIN;
    if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
    const Ready r = waitReady(static_cast<SocketHandle>(fd), events, waker_, -1);
    if (r == Ready::wake) {
      waker_.drain();
      std::lock_guard lock(mu_);
      if (closing_) return {Driven::End::aborted};
    }
  }
}

Error Connection::handshake() {
  initLibssh();
  std::string host, port;
  splitHostPort(addr_, host, port);
  session_ = ssh_new();
  if (session_ == nullptr) return Error::make("cannot make an ssh session");
  const bool no = false;
  const int on = 1;
  const int portNumber = std::stoi(port);
  socket_t fd = static_cast<socket_t>(sock_);
  // Never read OpenSSH configuration files: on Windows libssh would look in a directory any
  // local user can create.
  if (ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_PORT, &portNumber) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_USER, config_.user.c_str()) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_NODELAY, &on) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, kNoFile) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoFile) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return sshError("ssh options");
  }
  ssh_set_blocking(session_, 0);
  const Driven connected = drive([this] { return ssh_connect(session_); }, SSH_AGAIN);
  if (connected.end == Driven::End::aborted) return errClosed();
  if (!connected.is(SSH_OK)) return sshError("handshake");  // lost included: libssh says why
  return {};
}

Error Connection::verifyHostKey() {
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(session_, &presented) != SSH_OK || presented == nullptr) {
    return Error::make("host key: the server presented none");
  }
  bool pinned = false;
  for (const auto& allowed : config_.hostKeys) {
    ssh_key key = nullptr;
    const std::string type(allowed.type);
    const std::string base64(allowed.base64);
    if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &key) !=
        SSH_OK) {
      continue;
    }
    // Compares the key type and the public key material.
    pinned = ssh_key_cmp(key, presented, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(key);
    if (pinned) break;
  }
  ssh_key_free(presented);
  if (pinned) return {};
  return Error::make("host key: the server's key is not one of the keys pinned for " + addr_);
}

Error Connection::authenticate() {
  Driven rc = drive([this] { return ssh_userauth_none(session_, nullptr); }, SSH_AUTH_AGAIN);
  if (rc.end == Driven::End::aborted) return errClosed();
  if (rc.is(SSH_AUTH_SUCCESS)) return {};
  if (rc.end == Driven::End::lost || rc.is(SSH_AUTH_ERROR)) return sshError("authentication");

  auto* key = dynamic_cast<LibsshKeyPair*>(config_.key.get());
  bool tried = false;
  // The order of preference, each at most once, each only when the server still offers it.
  for (int method :
       {SSH_AUTH_METHOD_PUBLICKEY, SSH_AUTH_METHOD_PASSWORD, SSH_AUTH_METHOD_INTERACTIVE}) {
    if ((ssh_userauth_list(session_, nullptr) & method) == 0) continue;
    if (method == SSH_AUTH_METHOD_PUBLICKEY) {
      if (key == nullptr) continue;
      rc = drive([&] { return ssh_userauth_publickey(session_, nullptr, key->key()); },
                 SSH_AUTH_AGAIN);
    } else if (method == SSH_AUTH_METHOD_PASSWORD) {
      rc = drive([this] { return ssh_userauth_password(session_, nullptr, ""); }, SSH_AUTH_AGAIN);
    } else if (Error e = authKeyboardInteractive(rc)) {
      return e;
    }
    tried = true;
    if (rc.end == Driven::End::aborted) return errClosed();
    if (rc.is(SSH_AUTH_SUCCESS)) return {};
    if (rc.end == Driven::End::lost || rc.is(SSH_AUTH_ERROR)) return sshError("authentication");
  }
  return Error::make(tried ? "authentication: the server accepted none of the methods tried"
                           : "authentication: the server offers none of the methods this client "
                             "uses");
}

Error Connection::authKeyboardInteractive(Driven& rc) {
  rc = drive([this] { return ssh_userauth_kbdint(session_, nullptr, nullptr); }, SSH_AUTH_AGAIN);
  // Every round gets as many empty answers as it has prompts, whatever the prompts say.
  while (rc.is(SSH_AUTH_INFO)) {
    const int prompts = ssh_userauth_kbdint_getnprompts(session_);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), "") < 0) {
        return sshError("keyboard-interactive");
      }
    }
    rc = drive([this] { return ssh_userauth_kbdint(session_, nullptr, nullptr); }, SSH_AUTH_AGAIN);
  }
  return {};
}

}  // namespace tessavo::ssh::detail
