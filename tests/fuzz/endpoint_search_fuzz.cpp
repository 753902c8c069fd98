// Fuzzes the search for the public address in the relay's output: the chunked search must give,
// after every chunk, what the whole-text search gives over everything fed so far (the first
// completed match deciding), and the whole-text search must agree with the expression it
// implements. The input's first bytes choose where the text is cut into chunks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tunnel/endpoint_search.h"

namespace {

void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "endpoint search: %s\ntext (%zu bytes): ", what, text.size());
  for (unsigned char c : text) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
  std::fputc('\n', stderr);
  std::abort();
}

// The expression itself, as an independent oracle. libstdc++'s matcher recurses per character,
// so it only sees short texts.
std::optional<std::pair<std::string, std::string>> byRegex(const std::string& text) {
  static const std::regex& re =
      *new std::regex("tcp://([a-zA-Z0-9._-]{1,253}):([0-9]{2,5})", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return std::make_pair(m[1].str(), m[2].str());
}

// Where the leftmost match of the address ends: its first occurrence, the scheme in any case.
size_t matchEnd(const std::string& text, const tessavo::ParsedEndpoint& e) {
  const std::string rest = e.host + ":" + e.port;
  for (size_t i = 0; i + 6 + rest.size() <= text.size(); ++i) {
    bool scheme = true;
    for (size_t k = 0; k < 6 && scheme; ++k) {
      scheme = std::tolower(static_cast<unsigned char>(text[i + k])) == "tcp://"[k];
    }
    if (scheme && text.compare(i + 6, rest.size(), rest) == 0) return i + 6 + rest.size();
  }
  return std::string::npos;
}

bool isAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& cut : cuts) cut = in.ConsumeIntegral<uint16_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  const auto whole = tessavo::parseEndpoint(text);
  if (!whole.found && (!whole.host.empty() || !whole.port.empty())) {
    fail("no match, yet a host or port", text);
  }
  if (whole.found && (whole.host.empty() || whole.port.size() < 2 || whole.port.size() > 5)) {
    fail("a match with an empty host or a bad port length", text);
  }
  if (text.size() <= 512 && isAscii(text)) {
    const auto expected = byRegex(text);
    if (expected.has_value() != whole.found ||
        (expected && (expected->first != whole.host || expected->second != whole.port))) {
      fail("parseEndpoint differs from the expression", text);
    }
  }

  // The same text in chunks.
  for (auto& cut : cuts) cut %= text.size() + 1;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(text.size());
  tessavo::EndpointSearch search;
  std::optional<tessavo::ParsedEndpoint> decided;
  size_t decidedAt = 0;
  size_t from = 0;
  for (size_t cut : cuts) {
    const auto found = search.feed(std::string_view(text).substr(from, cut - from));
    from = cut;
    const std::string prefix = text.substr(0, cut);
    if (!decided) {
      const auto expected = tessavo::parseEndpoint(prefix);
      if (found.has_value() != expected.found) fail("the chunked search found otherwise", text);
      if (!found) continue;
      decided = expected;
      decidedAt = cut;
    }
    if (!found || found->host != decided->host || found->port != decided->port) {
      fail("the chunked search did not keep its first match", text);
    }
    // The port may still grow exactly when its digits end the text searched so far and are
    // fewer than five.
    const bool atEnd =
        decided->port.size() < 5 && matchEnd(text.substr(0, decidedAt), *decided) == decidedAt;
    if (found->portAtEnd != atEnd) fail("portAtEnd is wrong", text);
  }
  // Everything fed: the chunked result is the whole text's, unless an earlier chunk decided.
  if (!decided && whole.found) fail("the chunked search missed a match", text);
  return 0;
}
