// The libssh side of KeyPair.
#pragma once

#include "tunnel/ssh/client.h"
#include "tunnel/ssh/libssh.h"

namespace tessavo::ssh::detail {

class LibsshKeyPair final : public KeyPair {
 public:
  explicit LibsshKeyPair(ssh_key key) : key_(key) {}
  ~LibsshKeyPair() override { ssh_key_free(key_); }
  LibsshKeyPair(const LibsshKeyPair&) = delete;
  LibsshKeyPair& operator=(const LibsshKeyPair&) = delete;
  ssh_key key() const { return key_; }

 private:
  const ssh_key key_;
};

// libssh's global set-up, once per process (libssh counts the calls).
void initLibssh();

}  // namespace tessavo::ssh::detail
