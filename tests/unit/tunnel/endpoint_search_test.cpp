#include "tunnel/endpoint_search.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace tessavo {
namespace {

// The reference: the address pattern itself, run by a general regular-expression engine.
// ECMAScript has no inline (?i), so the flag moves to the engine.
const std::regex& referencePattern() {
  static const std::regex& re =
      *new std::regex(std::string(endpointPattern.substr(std::string_view("(?i)").size())),
                      std::regex::ECMAScript | std::regex::icase);
  return re;
}

// portEnd: where the port's digits end in text.
ParsedEndpoint reference(const std::string& text, size_t* portEnd = nullptr) {
  std::smatch m;
  if (!std::regex_search(text, m, referencePattern())) return {};
  EXPECT_EQ(m.size(), 3u);  // the whole match and the two groups
  if (portEnd != nullptr) *portEnd = static_cast<size_t>(m.position(2) + m.length(2));
  return {m[1].str(), m[2].str(), true};
}

// Feeds the chunks one after another, as the discovery loop does, and returns the first match.
std::optional<Endpoint> feedAll(const std::vector<std::string>& chunks) {
  EndpointSearch search;
  for (const auto& c : chunks) {
    if (auto m = search.feed(c)) return m;
  }
  return std::nullopt;
}

const std::string kLongestHost(253, 'h');

struct Case {
  const char* what;
  std::vector<std::string> chunks;
  const char* host;  // nullptr: no match
  const char* port;
};

const Case kCases[] = {
    {"scheme in any case, host case kept", {"TCP://A-1.example:443"}, "A-1.example", "443"},
    {"mixed-case scheme", {"Tcp://Relay.EXAMPLE.com:40001"}, "Relay.EXAMPLE.com", "40001"},
    {"six or more digits give the first five", {"tcp://h.example:1234567"}, "h.example", "12345"},
    {"a one-digit port is skipped for a later address",
     {"tcp://x.example:5 then tcp://y.example:443"},
     "y.example",
     "443"},
    {"a space breaks the host", {"tcp://bad host:443 tcp://ok.example:80"}, "ok.example", "80"},
    {"a slash breaks the host", {"tcp://bad/host:443"}, nullptr, nullptr},
    {"a percent sign breaks the host", {"tcp://bad%20host:443"}, nullptr, nullptr},
    {"a non-ASCII letter breaks the host", {"tcp://h\xc3\xa9.example:443"}, nullptr, nullptr},
    {"terminal escapes around the address",
     {"\x1b]0;relay\x07\x1b[1;32mForwarding \x1b[0mtcp://relay.example:40001\x1b[K\r\n"},
     "relay.example",
     "40001"},
    {"text after the port is ignored",
     {"tcp://relay.example:40001/path?x=1"},
     "relay.example",
     "40001"},
    {"two addresses give the leftmost",
     {"tcp://first.example:1111 and tcp://second.example:2222"},
     "first.example",
     "1111"},
    {"an address that starts inside a failed host run",
     {"tcp://abtcp://x.example:12"},
     "x.example",
     "12"},
    {"a scheme repeated", {"tcp://tcp://h.example:80"}, "h.example", "80"},
    {"a broken scheme followed by a good one", {"ttcp:/tcp://h.example:80"}, "h.example", "80"},
    {"an IPv4 host", {"tcp://203.0.113.7:8080"}, "203.0.113.7", "8080"},
    {"no host", {"tcp://:443"}, nullptr, nullptr},
    {"no digits", {"tcp://h.example:"}, nullptr, nullptr},
    {"another scheme", {"udp://h.example:443 tcp:/h.example:443"}, nullptr, nullptr},
    {"nothing", {""}, nullptr, nullptr},
    {"split inside the scheme, the host and the port",
     {"Your address: tc", "p://rel", "ay.example:4", "0001\r\n"},
     "relay.example",
     "40001"},
    {"split right after the colon", {"tcp://relay.example:", "40001"}, "relay.example", "40001"},
    {"a one-digit port completed by the next chunk",
     {"tcp://h.example:4", "43 "},
     "h.example",
     "443"},
    // The first text that satisfies the pattern decides: the digits of a later chunk do not
    // extend a port that already matched.
    {"a match ending a chunk is not extended by the next",
     {"tcp://h.example:12", "345"},
     "h.example",
     "12"},
    {"five digits, more in the next chunk", {"tcp://h.example:12345", "6"}, "h.example", "12345"},
    {"a complete address in a later chunk after a broken one",
     {"tcp://x.exa", "mple:5\r\n", "tcp://y.example:443"},
     "y.example",
     "443"},
    {"a host of 253 characters",
     {"tcp://" + std::string(253, 'h') + ":80"},
     kLongestHost.c_str(),
     "80"},
    {"a host of 254 characters is no address, a later one is",
     {"tcp://" + std::string(254, 'h') + ":80 tcp://b.example:81"},
     "b.example",
     "81"},
    {"an overlong host cut into chunks",
     {"tcp://", std::string(200, 'h'), std::string(54, 'h'), ":80"},
     nullptr,
     nullptr},
    {"one byte per chunk",
     {"t", "c", "p", ":", "/", "/", "h", ".", "e", "x", ":", "4", "4", "3"},
     "h.ex",
     "44"},
};

TEST(EndpointSearch, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto m = feedAll(c.chunks);
    if (c.host == nullptr) {
      EXPECT_FALSE(m.has_value());
    } else {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->host, c.host);
      EXPECT_EQ(m->port, c.port);
    }
    // Over the whole text at once, the search is the pattern's leftmost match.
    std::string whole;
    for (const auto& chunk : c.chunks) whole += chunk;
    const ParsedEndpoint parsed = parseEndpoint(whole);
    const ParsedEndpoint expected = reference(whole);
    EXPECT_EQ(parsed.found, expected.found);
    EXPECT_EQ(parsed.host, expected.host);
    EXPECT_EQ(parsed.port, expected.port);
  }
}

TEST(EndpointSearch, PortAtEndTellsAMatchThatTheNextTextCouldHaveExtended) {
  EXPECT_TRUE(feedAll({"tcp://h.example:12"})->portAtEnd);
  EXPECT_TRUE(feedAll({"tcp://h.example:1234"})->portAtEnd);
  EXPECT_FALSE(feedAll({"tcp://h.example:12345"})->portAtEnd);
  EXPECT_FALSE(feedAll({"tcp://h.example:12\r\n"})->portAtEnd);
}

TEST(EndpointSearch, AFoundMatchStaysAndLaterChunksChangeNothing) {
  EndpointSearch search;
  ASSERT_TRUE(search.feed("tcp://first.example:1111\n"));
  const auto again = search.feed("tcp://second.example:2222\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host, "first.example");
  EXPECT_EQ(again->port, "1111");
}

// Random texts made of the pieces that matter to the pattern, cut into random chunks: after every
// chunk the incremental search must say what the pattern says over everything fed so far.
TEST(EndpointSearch, MatchesThePatternOverRandomTextsAndSplits) {
  const std::vector<std::string> pieces = {"tcp://", "TCP://", "tCp://", "tcp:/", "tcp", "t", "c",
                                           "p", ":", "/", "//", "1", "23", "456", "7890", "0", "a",
                                           "B.c", "x-y_z", "h.example", " ", "%", "\x1b[0m", "\r\n",
                                           "\xc3\xa9", ".", "-", "_",
                                           // Host runs near the 253-character limit.
                                           std::string(126, 'h'), std::string(127, 'H')};
  std::mt19937 rng(20260117);
  for (int iter = 0; iter < 4000; ++iter) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 14)(rng);
    for (int i = 0; i < n; ++i) {
      text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    SCOPED_TRACE(::testing::Message() << "text: \"" << text << "\"");

    const ParsedEndpoint whole = parseEndpoint(text);
    const ParsedEndpoint expectedWhole = reference(text);
    ASSERT_EQ(whole.found, expectedWhole.found);
    ASSERT_EQ(whole.host, expectedWhole.host);
    ASSERT_EQ(whole.port, expectedWhole.port);

    EndpointSearch search;
    size_t fed = 0;
    while (fed < text.size()) {
      const size_t len = std::uniform_int_distribution<size_t>(1, text.size() - fed)(rng);
      const auto got = search.feed(std::string_view(text).substr(fed, len));
      fed += len;
      const std::string prefix = text.substr(0, fed);
      size_t portEnd = 0;
      const ParsedEndpoint expected = reference(prefix, &portEnd);
      ASSERT_EQ(got.has_value(), expected.found) << "after " << fed << " bytes";
      if (!got) continue;
      EXPECT_EQ(got->host, expected.host);
      EXPECT_EQ(got->port, expected.port);
      EXPECT_EQ(got->portAtEnd, got->port.size() < 5 && portEnd == prefix.size());
      break;  // the first match decides
    }
  }
}

// A relay printing the scheme and then megabytes of host letters: no match, and the search keeps
// no more than one host's worth; an address after the run is still found.
TEST(EndpointSearch, AnEndlessHostIsNoMatchAndAnAddressAfterItIsFound) {
  EndpointSearch search;
  ASSERT_FALSE(search.feed("tcp://"));
  const std::string letters(64 * 1024, 'a');
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(search.feed(letters));
  ASSERT_FALSE(search.feed(":443\r\n"));
  const auto m = search.feed("tcp://relay.example:40001\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->host, "relay.example");
  EXPECT_EQ(m->port, "40001");
}

}  // namespace
}  // namespace tessavo
