/*
 * Splits the address at its last colon, so an IPv6 literal's own colons stay in the host, then
 * checks the host's characters and reads the port as decimal digits.
 */
#include "base/host_port.h"

#include <cctype>

namespace tessavo {

Result<HostPort> parseHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  // A colon at position 0 means an empty host.
  if (colon == std::string_view::npos || colon == 0) {
    return Error::make("expected host:port, got \"" + std::string(addr) + "\"");
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.front() == '[') {
    // "[]" fails the size check; after stripping the brackets only hex digits, colons and dots may
    // remain.
    if (host.back() != ']' || host.size() < 3) return Error::make("malformed bracketed host");
    host = host.substr(1, host.size() - 2);
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return Error::make("malformed IPv6 host");
      }
    }
  } else {
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
        return Error::make("host holds a character that is not allowed in a host name");
      }
    }
  }
  const auto badPort = [] { return Error::make("port must be 1 to 65535"); };
  // At most five digits keeps p far from uint32 overflow; 65536 to 99999 fail the range check
  // below.
  if (port.empty() || port.size() > 5) return badPort();
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return badPort();
    p = p * 10 + uint32_t(c - '0');
  }
  if (p == 0 || p > 65535) return badPort();
  return HostPort{std::string(host), static_cast<uint16_t>(p)};
}

}  // namespace tessavo
