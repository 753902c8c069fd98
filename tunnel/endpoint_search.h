// Finding the public address that the relay writes into the shell session: the host and port of
// the leftmost "tcp://host:port" in the output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo {

// What an address in the relay's output looks like. The matcher below implements exactly this
// expression (leftmost match, groups 1 and 2), by hand, so that the output can be searched chunk
// by chunk in linear time without keeping or rescanning it.
// The host is at most 253 characters, the longest DNS name: a longer run is no address, and the
// search keeps no more of it.
inline constexpr size_t kMaxHostLength = 253;
inline constexpr std::string_view endpointPattern = "(?i)tcp://([a-zA-Z0-9._-]{1,253}):(\\d{2,5})";

struct Endpoint {
  std::string host;  // as printed: case kept, no brackets
  std::string port;  // two to five digits, no range check
  // The port's digits reach the end of the text searched and are fewer than five, so the text
  // that follows could have continued the number (see EndpointSearch::feed).
  bool portAtEnd = false;
};

struct ParsedEndpoint {
  std::string host;
  std::string port;
  bool found = false;  // false: host and port are empty
};

// Appends to port the digits that start text, up to five in all. True while the number could
// still go on: every byte of text was a digit and fewer than five are held.
bool continuePort(std::string& port, std::string_view text);

// The leftmost address in text.
ParsedEndpoint parseEndpoint(std::string_view text);

// The same search over output that arrives in chunks. After each chunk the result is what
// parseEndpoint would give over everything fed so far, and the first chunk that completes a match
// decides: "tcp://h:12" followed by a chunk "345" gives port 12, because the text fed so far
// already matched after the first chunk (portAtEnd tells such a match apart). Each byte is looked
// at once, and only the bytes of the candidates still open are kept (a host of at most
// kMaxHostLength characters and a port of at most five digits each).
class EndpointSearch {
 public:
  // Searches chunk as the continuation of everything fed before. Once a match has been found,
  // every later call gives that same match and looks at nothing.
  std::optional<Endpoint> feed(std::string_view chunk);

 private:
  // One candidate match in progress; the pattern never lets more than two be open at once.
  struct Candidate {
    int state = 0;  // see the .cpp
    std::string host;
    std::string port;
  };
  std::vector<Candidate> open_;  // oldest (leftmost) first
  std::optional<Endpoint> found_;
};

}  // namespace tessavo
