// "host:port" as relay addresses are written: a host name or an IPv4 literal, or an IPv6 literal
// in brackets ("[2001:db8::1]:22"), then a port from 1 to 65535 in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessavo {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
};

// The error says what is wrong, for a person editing the address.
Result<HostPort> parseHostPort(std::string_view addr);

}  // namespace tessavo
