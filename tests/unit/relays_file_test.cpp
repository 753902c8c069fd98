/*
 * Tests parseRelaysFile, which reads lines of role, host:port, key type and base64 key into a
 * primary and a secondary relay with their keys. Blank lines and # comments are skipped, a tab may
 * separate fields, and words after the key are accepted. Failures come back as errors with a
 * 1-based line number and a message, and ok() is then false.
 */
#include "tunnel/relays_file.h"

#include <gtest/gtest.h>

namespace tessavo {
namespace {

constexpr const char* kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIO1GIkeeMgfNQDSlg43DBA7ezDcf8JlObhT03s3WkVNo";
constexpr const char* kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAIBDhtmm67HPftuu4jf/tBRt3pQfeSx3I+cQyQF7chUqE";

// Builds one well-formed line, newline included, with ed25519 as the default key type.
std::string line(const std::string& role, const std::string& addr, const std::string& key,
                 const std::string& type = "ssh-ed25519") {
  return role + " " + addr + " " + type + " " + key + "\n";
}

TEST(RelaysFile, ParsesRolesWithSeveralKeysAndComments) {
  // The second primary line repeats the same address with a tab and trailing words, so it adds a
  // second key rather than failing.
  const std::string text = "# relays\n\n" + line("primary", "relay.example:443", kKeyA) +
                           "primary\trelay.example:443 ssh-ed25519 " + kKeyB + " backup key\n" +
                           line("secondary", "[2001:db8::1]:443", kKeyB) + "   # trailing\n";
  auto r = parseRelaysFile(text);
  ASSERT_TRUE(r.ok()) << r.errors[0].message;
  EXPECT_EQ(r.config.primary.addr, "relay.example:443");
  ASSERT_EQ(r.config.primary.keys.size(), 2u);
  EXPECT_EQ(r.config.primary.keys[1].base64, kKeyB);
  EXPECT_EQ(r.config.secondary.addr, "[2001:db8::1]:443");
  EXPECT_EQ(r.config.secondary.keys[0].type, "ssh-ed25519");
}

TEST(RelaysFile, RejectsMalformedLinesNamingTheLine) {
  const std::string secondary = line("secondary", "b.example:443", kKeyB);
  struct {
    std::string firstLine;
    std::string message;
  } cases[] = {
      {"tertiary a.example:443 ssh-ed25519 " + std::string(kKeyA), "unknown role"},
      {"primary a.example ssh-ed25519 " + std::string(kKeyA), "expected host:port"},
      {"primary a.example:0 ssh-ed25519 " + std::string(kKeyA), "port must be 1 to 65535"},
      {"primary a.example:70000 ssh-ed25519 " + std::string(kKeyA), "port must be 1 to 65535"},
      {"primary a/b:443 ssh-ed25519 " + std::string(kKeyA), "host holds"},
      {"primary a.example:443 ssh-dss " + std::string(kKeyA), "unknown key type"},
      {"primary a.example:443 ssh-ed25519 not-base64!", "not valid base64"},
      {"primary a.example:443 ssh-rsa " + std::string(kKeyA), "not a ssh-rsa key"},
      {"primary a.example:443", "expected: role"},
  };
  for (const auto& c : cases) {
    auto r = parseRelaysFile(c.firstLine + "\n" + secondary);
    ASSERT_FALSE(r.ok()) << c.firstLine;
    EXPECT_EQ(r.errors[0].line, 1) << c.firstLine;
    EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << r.errors[0].message;
  }
}

TEST(RelaysFile, RoleMustKeepOneAddress) {
  // Repeating a role with a different address is rejected at the second line, where the conflict
  // appears.
  auto r = parseRelaysFile(line("primary", "a.example:443", kKeyA) +
                           line("primary", "c.example:443", kKeyB) +
                           line("secondary", "b.example:443", kKeyB));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errors[0].line, 2);
}

TEST(RelaysFile, BothRolesAreRequired) {
  auto r = parseRelaysFile(line("primary", "a.example:443", kKeyA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errors[0].message, "no secondary relay given");
  // An empty text fails too, since neither role is given.
  EXPECT_FALSE(parseRelaysFile("").ok());
}

}  // namespace
}  // namespace tessavo
