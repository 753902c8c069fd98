#include "tunnel/endpoint_search.h"

namespace tessavo {
namespace {

// Candidate states: 1 to 6 count the letters of "tcp://" seen so far; kHost is inside the host
// run; kPort is after the colon, collecting digits.
constexpr std::string_view kScheme = "tcp://";
constexpr int kHost = 7;
constexpr int kPort = 8;
constexpr size_t kMinPortDigits = 2;
constexpr size_t kMaxPortDigits = 5;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '_' ||
         c == '-';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Moves a candidate over one byte; false when the candidate can no longer match.
bool advance(int& state, std::string& host, std::string& port, char c) {
  if (state < static_cast<int>(kScheme.size())) {
    if (lower(c) != kScheme[static_cast<size_t>(state)]) return false;
    ++state;
    return true;
  }
  if (state == static_cast<int>(kScheme.size())) {
    if (!isHostChar(c)) return false;
    host += c;
    state = kHost;
    return true;
  }
  if (state == kHost) {
    if (c == ':') {
      state = kPort;
      return true;
    }
    if (!isHostChar(c) || host.size() == kMaxHostLength) return false;
    host += c;
    return true;
  }
  if (!isDigit(c)) return false;
  port += c;
  return true;
}

}  // namespace

std::optional<Endpoint> EndpointSearch::feed(std::string_view chunk) {
  if (found_) return found_;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    size_t kept = 0;
    for (size_t k = 0; k < open_.size(); ++k) {
      Candidate& cand = open_[k];
      if (!advance(cand.state, cand.host, cand.port, c)) continue;
      if (cand.state == kPort && cand.port.size() == kMinPortDigits) {
        // The first candidate to complete is the leftmost match: a candidate that started
        // earlier and is still open would have had to take this one's "//" into its own host or
        // port, which neither admits. The port takes the digits that follow, up to five, as far
        // as the text received reaches.
        const bool atEnd = continuePort(cand.port, chunk.substr(i + 1));
        found_ = Endpoint{std::move(cand.host), std::move(cand.port), atEnd};
        open_.clear();
        return found_;
      }
      if (kept != k) open_[kept] = std::move(cand);
      ++kept;
    }
    open_.resize(kept);
    if (lower(c) == kScheme[0]) open_.push_back(Candidate{1, {}, {}});
  }
  return std::nullopt;
}

bool continuePort(std::string& port, std::string_view text) {
  for (char c : text) {
    if (port.size() == kMaxPortDigits || !isDigit(c)) return false;
    port += c;
  }
  return port.size() < kMaxPortDigits;
}

ParsedEndpoint parseEndpoint(std::string_view text) {
  EndpointSearch search;
  auto m = search.feed(text);
  if (!m) return {};
  return {std::move(m->host), std::move(m->port), true};
}

}  // namespace tessavo
