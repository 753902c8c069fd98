#include "tunnel/resolve.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/socket.h"
#include "base/timing.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tessavo {
namespace {

std::string dottedQuad(const unsigned char* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// RFC 5952: lowercase hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written as "::". Done here rather than by inet_ntop, whose output
// for some addresses (IPv4-compatible ones, for instance) differs between systems.
std::string ipv6Text(const unsigned char* b) {
  std::array<unsigned, 8> groups;
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  size_t bestStart = 8, bestLen = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = 8, bestLen = 0;

  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

bool isV4Mapped(const unsigned char* b) {
  for (size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// What the waiter and the lookup task share. Owned by both, so a lookup that finishes after the
// waiter gave up writes into state that is still there.
struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;
};

}  // namespace

std::optional<std::string> ipLiteralText(const std::string& host) {
  initSockets();
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return dottedQuad(bytes);
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    return isV4Mapped(bytes) ? dottedQuad(bytes + 12) : ipv6Text(bytes);
  }
  return std::nullopt;
}

std::optional<std::string> systemIpv4Lookup(const std::string& name) {
  initSockets();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<std::string> text;
  if (found != nullptr && found->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    text = dottedQuad(reinterpret_cast<const unsigned char*>(&sin->sin_addr));
  }
  freeaddrinfo(found);
  return text;
}

std::string resolveIPWith(const std::string& host, const Ipv4Lookup& lookup,
                          Clock::duration bound) {
  if (auto literal = ipLiteralText(host)) return *literal;

  // The resolver cannot be interrupted, so it runs on a task of its own that is left behind
  // when the bound passes first.
  const auto deadline = Clock::now() + bound;
  auto state = std::make_shared<LookupState>();
  try {
    std::thread([state, host, lookup] {
      auto result = lookup(host);
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return host;  // no task to look it up: as if the lookup failed
  }

  std::unique_lock lock(state->mu);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) return host;
  if (!state->result || state->result->empty()) return host;
  return *state->result;
}

std::string resolveIP(const std::string& host) {
  return resolveIPWith(host, systemIpv4Lookup, timing().resolve.get());
}

}  // namespace tessavo
