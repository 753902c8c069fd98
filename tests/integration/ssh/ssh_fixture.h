// What the SSH layer's integration tests share: the test relays' host keys, a dial with the
// program's configuration, and small stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "base/tcp.h"
#include "tests/support/test_relay.h"
#include "tunnel/relay_host_key.h"
#include "tunnel/ssh/client.h"

namespace tessavo::testing {

using namespace std::chrono_literals;

// The committed TEST host keys of tests/relay/keys/.
inline constexpr RelayHostKey kPrimaryHostKey{
    "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIO1GIkeeMgfNQDSlg43DBA7ezDcf8JlObhT03s3WkVNo"};
inline constexpr RelayHostKey kSecondaryHostKey{
    "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBDhtmm67HPftuu4jf/tBRt3pQfeSx3I+cQyQF7chUqE"};
inline constexpr RelayHostKey kOtherHostKey{
    "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKk+Pi/3lhVuk2/S0K2s65Rk11I+Gs2JIuybLiu6Oa3D"};

// The configuration a relay attempt uses: user "tcp", a fresh Ed25519 key, pinned host keys.
inline ssh::DialConfig relayConfig(std::vector<RelayHostKey> hostKeys = {kPrimaryHostKey}) {
  ssh::DialConfig config;
  config.user = "tcp";
  for (const RelayHostKey& k : hostKeys) {
    config.hostKeys.push_back({std::string(k.type), std::string(k.base64)});
  }
  auto key = ssh::generateEd25519();
  EXPECT_TRUE(key.ok()) << key.err.text();
  config.key = key.value;
  config.connectTimeout = std::chrono::seconds(5);
  return config;
}

inline ContextPtr withTimeout(std::chrono::milliseconds t) {
  // The cancel function is dropped: the context ends at its deadline.
  return Context::withTimeout(Context::background(), t).first;
}

// Reads until the end of the stream (or an error), at most `limit` bytes.
inline std::string readAll(Stream& s, const ContextPtr& ctx, size_t limit = 1 << 20) {
  std::string out;
  std::vector<std::byte> buf(16 * 1024);
  while (out.size() < limit) {
    auto r = s.read(buf, ctx);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return out;
}

// Reads until `text` has arrived; everything read.
inline std::string readUntil(Stream& s, const std::string& text, const ContextPtr& ctx) {
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.find(text) == std::string::npos) {
    auto r = s.read(buf, ctx);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return out;
}

// A relay, a client dialled to it and a granted forward: what forwarded connections need.
struct Forward {
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<ssh::Client> client;
  std::unique_ptr<ssh::Listener> listener;

  static Forward open(const std::string& options = "{}") {
    Forward f;
    f.relay = TestRelay::start(options);
    if (!f.relay) return f;
    auto client = ssh::dial(f.relay->addr(), relayConfig(), withTimeout(10s));
    EXPECT_TRUE(client.ok()) << client.err.text();
    if (!client.ok()) return f;
    f.client = std::move(client.value);
    auto listener = f.client->listen("0.0.0.0", 0, withTimeout(10s));
    EXPECT_TRUE(listener.ok()) << listener.err.text();
    if (listener.ok()) f.listener = std::move(listener.value);
    return f;
  }
  bool ready() const { return listener != nullptr; }

  // A remote client: a TCP connection to the relay's public port.
  std::unique_ptr<TcpStream> remote() const {
    auto s = dialTcp("127.0.0.1", listener->port(), 5s);
    EXPECT_TRUE(s.ok()) << s.err.text();
    return s.ok() ? std::move(s.value) : nullptr;
  }
  // The forwarded connection of the next remote client.
  std::unique_ptr<ssh::ForwardedStream> accept() const {
    auto s = listener->accept(withTimeout(10s));
    EXPECT_TRUE(s.ok()) << s.err.text();
    return s.ok() ? std::move(s.value) : nullptr;
  }
  // A remote client and the forwarded connection it made; both null when either failed.
  std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<ssh::ForwardedStream>> connect() const {
    auto client = remote();
    if (!client) return {};
    auto stream = accept();
    if (!stream) return {};
    return {std::move(client), std::move(stream)};
  }
};

inline std::string readExactly(Stream& s, size_t n, const ContextPtr& ctx) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  while (out.size() < n) {
    auto r = s.read(std::span(buf).first(std::min(buf.size(), n - out.size())), ctx);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  return out;
}

// n reproducible pseudo-random bytes.
inline std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t w = rng();
    std::memcpy(out.data() + i, &w, std::min<size_t>(8, n - i));
  }
  return out;
}

inline std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace tessavo::testing
