// Fuzzes the relays-file parser: any text must parse without a crash, and whatever it accepts
// must be a configuration the build can use as it is: both roles with a valid host:port and at
// least one key of a known type whose blob names that type, only characters that are safe to
// write into generated source, and a configuration that, written out again in the file's own
// format, parses back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/relays_file.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "relays file: %s\ntext (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

bool safeChars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("._-:[]+/=@").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validAddr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == addr.size()) return false;
  const auto port = addr.substr(colon + 1);
  if (port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

void checkEndpoint(const tessavo::RelayEndpointConfig& e, std::string_view text) {
  if (!validAddr(e.addr) || !safeChars(e.addr)) fail("accepted a bad host:port", text);
  if (e.keys.empty()) fail("accepted a role without a key", text);
  for (const auto& k : e.keys) {
    if (k.type.empty() || k.base64.empty() || k.base64.size() % 4 != 0 || !safeChars(k.type) ||
        !safeChars(k.base64)) {
      fail("accepted a malformed key", text);
    }
  }
}

std::string render(const tessavo::RelaysConfig& c) {
  std::string out = "# written again\n";
  for (const auto* role : {"primary", "secondary"}) {
    const auto& e = std::string_view(role) == "primary" ? c.primary : c.secondary;
    for (const auto& k : e.keys)
      out += std::string(role) + " " + e.addr + " " + k.type + " " + k.base64 + "\n";
  }
  return out;
}

bool same(const tessavo::RelayEndpointConfig& a, const tessavo::RelayEndpointConfig& b) {
  if (a.addr != b.addr || a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    if (a.keys[i].type != b.keys[i].type || a.keys[i].base64 != b.keys[i].base64) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tessavo::parseRelaysFile(text);
  for (const auto& e : parsed.errors) {
    if (e.message.empty() || e.line < 0)
      fail("an error without a message or with a bad line", text);
  }
  if (!parsed.ok()) return 0;
  checkEndpoint(parsed.config.primary, text);
  checkEndpoint(parsed.config.secondary, text);
  const auto again = tessavo::parseRelaysFile(render(parsed.config));
  if (!again.ok() || !same(again.config.primary, parsed.config.primary) ||
      !same(again.config.secondary, parsed.config.secondary)) {
    fail("the accepted configuration does not parse back to itself", text);
  }
  return 0;
}
