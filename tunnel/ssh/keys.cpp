#include "tunnel/ssh/keys.h"

#include <mutex>

namespace tessavo::ssh {

namespace detail {

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace detail

Result<std::shared_ptr<KeyPair>> generateEd25519() {
  detail::initLibssh();
  ssh_key key = nullptr;
  // The size argument is ignored for Ed25519; the key comes from the crypto backend's
  // cryptographic random source and never leaves memory.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return Error::make("generate Ed25519 key: libssh could not make a key");
  }
  return std::shared_ptr<KeyPair>(std::make_shared<detail::LibsshKeyPair>(key));
}

}  // namespace tessavo::ssh
