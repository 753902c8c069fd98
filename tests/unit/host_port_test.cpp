/*
 * Checks parseHostPort against tables of addresses: well-formed ones must split into host and
 * port, and malformed ones must fail with a message that names the problem.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace tessavo {
namespace {

// Brackets are stripped from IPv6 hosts, and an IPv4 address written in IPv6 notation is kept as
// written.
TEST(HostPort, AcceptsNamesAddressesAndBracketedIpv6) {
  const struct {
    const char* addr;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"relay.example:22", "relay.example", 22},
      {"127.0.0.1:443", "127.0.0.1", 443},
      {"a_b-c.d:1", "a_b-c.d", 1},
      {"[2001:db8::1]:2222", "2001:db8::1", 2222},
      {"[::ffff:127.0.0.1]:65535", "::ffff:127.0.0.1", 65535},
  };
  for (const auto& c : cases) {
    const auto r = parseHostPort(c.addr);
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.err.text();
    EXPECT_EQ(r.value.host, c.host) << c.addr;
    EXPECT_EQ(r.value.port, c.port) << c.addr;
  }
}

// A port with leading zeros, a sign, a service name or an out-of-range value gets the port
// message; an unbracketed IPv6 host fails on its characters.
TEST(HostPort, RejectsWithWhatIsWrong) {
  const struct {
    const char* addr;
    const char* message;
  } cases[] = {
      {"relay.example", "expected host:port, got \"relay.example\""},
      {":22", "expected host:port"},
      {"relay.example:", "port must be 1 to 65535"},
      {"relay.example:0", "port must be 1 to 65535"},
      {"relay.example:65536", "port must be 1 to 65535"},
      {"relay.example:000022", "port must be 1 to 65535"},
      // A service name resolves, but the SSH layer needs the number.
      {"relay.example:ssh", "port must be 1 to 65535"},
      {"relay.example:+22", "port must be 1 to 65535"},
      {"::1:22", "host holds a character"},
      {"a/b:443", "host holds a character"},
      {"relay example:22", "host holds a character"},
      {"[::1:22", "malformed bracketed host"},
      {"[]:22", "malformed bracketed host"},
      {"[fe80::1%eth0]:22", "malformed IPv6 host"},
      {"[::g]:22", "malformed IPv6 host"},
  };
  for (const auto& c : cases) {
    const auto r = parseHostPort(c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    // The expected message only has to appear somewhere in the error text, so extra context around
    // it does not break the test.
    EXPECT_NE(r.err.text().find(c.message), std::string::npos) << c.addr << ": " << r.err.text();
  }
}

}  // namespace
}  // namespace tessavo
