/*
 * Parses the relays file into the two endpoints' addresses and host keys, recording every problem
 * rather than stopping at the first. Each line is cut at '#' and split on whitespace. The fields
 * are then checked in turn: role, host:port, one address per role, known key type, base64, and a
 * blob that names the same type. Only a line that passes every check is stored.
 */
#include "tunnel/relays_file.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "base/host_port.h"

namespace tessavo {
namespace {

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp256",        "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "ssh-rsa",     "sk-ssh-ed25519@openssh.com",
};

std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded base64 is accepted: "AAAA" decodes to three bytes, while an empty key or "AAA"
  // fails.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // '=' is padding only in the third or fourth place of the last group, and nothing may follow
      // it, so "AB=C" fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // The four 6-bit values make 24 bits; each '=' drops one trailing byte, so "QQ==" yields one
    // byte.
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// The key blob starts with its own type name as an SSH string; it must match the named type.
bool blobMatchesType(std::string_view blob, std::string_view type) {
  if (blob.size() < 4) return false;
  // The blob must begin with a 4-byte big-endian length equal to the type name's size, followed by
  // that name; for "ssh-ed25519" the length is 11.
  const uint32_t len = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                       (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  return len == type.size() && blob.size() >= 4 + len && blob.substr(4, len) == type;
}

}  // namespace

RelaysParse parseRelaysFile(std::string_view text) {
  RelaysParse out;
  int lineNo = 0;
  size_t pos = 0;
  // The <= lets a last line without a newline be read; text that ends in '\n' yields one more,
  // empty line, which has no fields and is skipped.
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.empty()) continue;
    auto fail = [&](std::string message) { out.errors.push_back({lineNo, std::move(message)}); };
    if (fields.size() < 4) {
      fail("expected: role host:port key-type base64-key [comment]");
      continue;
    }
    RelayEndpointConfig* endpoint = nullptr;
    if (fields[0] == "primary") {
      endpoint = &out.config.primary;
    } else if (fields[0] == "secondary") {
      endpoint = &out.config.secondary;
    } else {
      fail("unknown role \"" + std::string(fields[0]) + "\" (expected primary or secondary)");
      continue;
    }
    if (auto addr = parseHostPort(fields[1]); !addr.ok()) {
      fail(addr.err.text());
      continue;
    }
    // A role may repeat to add keys, but only with the same host:port.
    if (!endpoint->addr.empty() && endpoint->addr != fields[1]) {
      fail(std::string(fields[0]) + " already names " + endpoint->addr);
      continue;
    }
    bool knownType = false;
    for (auto t : kKeyTypes) knownType = knownType || t == fields[2];
    if (!knownType) {
      fail("unknown key type \"" + std::string(fields[2]) + "\"");
      continue;
    }
    const auto blob = decodeBase64(fields[3]);
    if (!blob) {
      fail("key is not valid base64");
      continue;
    }
    if (!blobMatchesType(*blob, fields[2])) {
      fail("key data is not a " + std::string(fields[2]) + " key");
      continue;
    }
    // Reached only after every check, so a rejected line neither fixes the role's address nor adds
    // a key.
    endpoint->addr = std::string(fields[1]);
    endpoint->keys.push_back({std::string(fields[2]), std::string(fields[3])});
  }
  if (out.config.primary.keys.empty()) out.errors.push_back({0, "no primary relay given"});
  if (out.config.secondary.keys.empty()) out.errors.push_back({0, "no secondary relay given"});
  return out;
}

}  // namespace tessavo
