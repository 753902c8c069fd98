// The dial steps of a connection, on its I/O thread: TCP connect, handshake, host key check,
// authentication. Every wait also watches the waker, so abandoning the dial ends it promptly.
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "base/host_port.h"
#include "base/socket.h"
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

}  // namespace

Error Connection::connectSocket() {
  const auto addr = parseHostPort(addr_);
  if (!addr.ok()) return Error::make("bad address \"" + addr_ + "\"");
  auto connected =
      connectTcp(addr.value.host, addr.value.port, Clock::now() + config_.connectTimeout,
                 [this](SocketHandle s, int timeoutMs) -> Result<bool> {
                   const Ready r = waitReady(s, POLLOUT, waker_, timeoutMs);
                   if (r == Ready::wake) {
                     waker_.drain();
                     std::lock_guard lock(mu_);
                     if (closing_) return errClosed();
                   }
                   return r == Ready::socket || r == Ready::error;
                 });
  if (!connected.ok()) return connected.err;
  sock_ = connected.value.release();
  return {};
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
  const HostPort addr = parseHostPort(addr_).value;  // connectSocket() checked it
  session_ = ssh_new();
  if (session_ == nullptr) return Error::make("cannot make an ssh session");
  const bool no = false;
  const int on = 1;
  const int port = addr.port;
  socket_t fd = static_cast<socket_t>(sock_);
  // Never read OpenSSH configuration files: on Windows libssh would look in a directory any
  // local user can create.
  if (ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_HOST, addr.host.c_str()) != SSH_OK ||
      ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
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
    if (ssh_pki_import_pubkey_base64(
            allowed.base64.c_str(), ssh_key_type_from_name(allowed.type.c_str()), &key) != SSH_OK) {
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
