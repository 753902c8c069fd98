// The relays file: the two relay endpoints and the host keys each may present, one key a line:
//
//   primary   <host>:<port> <key type> <base64 key> [comment]
//   secondary <host>:<port> <key type> <base64 key> [comment]
//
// '#' starts a comment. A role may appear on several lines to give several keys; both roles are
// required and each names one host:port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessavo {

struct RelayKeyText {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string base64;  // the key blob as OpenSSH writes it
};

struct RelayEndpointConfig {
  std::string addr;  // host:port
  std::vector<RelayKeyText> keys;
};

struct RelaysConfig {
  RelayEndpointConfig primary;
  RelayEndpointConfig secondary;
};

// A failure names the line ("line 3: ..."); a missing role names no line.
struct RelaysFileError {
  int line = 0;  // 0 when the problem is not on one line
  std::string message;
};

struct RelaysParse {
  RelaysConfig config;
  std::vector<RelaysFileError> errors;  // empty on success; the first is the one to report
  bool ok() const { return errors.empty(); }
};

RelaysParse parseRelaysFile(std::string_view text);

}  // namespace tessavo
