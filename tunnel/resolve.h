// Turning the published host into the text of its IPv4 address, within a bounded time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"

namespace tessavo {

// Looks a name up for IPv4 addresses: the text of the first address, or nothing when the lookup
// fails or finds none. May take as long as it likes; resolveIPWith bounds the wait for it.
using Ipv4Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The system's resolver, asked for IPv4 addresses only.
std::optional<std::string> systemIpv4Lookup(const std::string& name);

// The standard text of an IP address literal: a dotted quad for IPv4 and for IPv4-mapped IPv6,
// the RFC 5952 text for any other IPv6 address. Nothing when host is not an IP literal.
std::optional<std::string> ipLiteralText(const std::string& host);

// An IP literal's standard text at once; otherwise the first IPv4 address that the system
// resolver gives within timing().resolve, or host unchanged when there is none by then.
std::string resolveIP(const std::string& host);

// The same with the lookup and its bound given.
std::string resolveIPWith(const std::string& host, const Ipv4Lookup& lookup, Clock::duration bound);

}  // namespace tessavo
