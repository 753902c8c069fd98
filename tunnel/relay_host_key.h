#pragma once

#include <string_view>

namespace tessavo {

// One host key a relay endpoint may present, as OpenSSH writes it: type and base64 blob.
struct RelayHostKey {
  std::string_view type;
  std::string_view base64;
};

}  // namespace tessavo
