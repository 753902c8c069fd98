/*
 * Speaks to the relay manager over one TCP control connection, where each request is a single line
 * of JSON and each reply is a line that Parser turns into a Json tree. TestRelay::start dials the
 * address named in TESSAVO_TEST_RELAY, asks for a relay and keeps the control stream. Every later
 * method sends one command tagged with the relay's id and reads its reply through call, so
 * requests and replies strictly alternate on that stream. A failure is reported to GoogleTest with
 * ADD_FAILURE, and the caller gets a null Json, an empty list or a null relay.
 */
#include "tests/support/test_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tcp.h"

namespace tessavo::testing {
namespace {

// Recursive-descent reader over a borrowed string: i_ is the position of the next unread
// character, and each method advances it past what it consumed. The parser holds only a reference,
// so the text must outlive it.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Dispatches on the first non-space character. A literal null only advances past it, so out
  // keeps its default null kind. Anything else goes to strtod, so "-3.5e2" becomes -350; when
  // strtod consumes nothing, the value is malformed.
  bool value(Json& out) {
    skip();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out.kind = Json::Kind::string;
      return string(out.string);
    }
    if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
      out.kind = Json::Kind::boolean;
      out.boolean = s_[i_] == 't';
      i_ += out.boolean ? 4 : 5;
      return true;
    }
    if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
      return true;
    }
    char* end = nullptr;
    out.number = std::strtod(s_.c_str() + i_, &end);
    if (end == s_.c_str() + i_) return false;
    out.kind = Json::Kind::number;
    i_ = static_cast<size_t>(end - s_.c_str());
    return true;
  }

 private:
  // The cast keeps bytes above 0x7F from reaching isspace as negative values.
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips spaces, then consumes c only if it comes next; either way the position is left after the
  // spaces.
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Expects the opening quote next, after any spaces. An escape other than n, r, t, b, f or u
  // keeps the escaped character itself, so a backslash before a quote gives a quote and a doubled
  // backslash gives one backslash.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      c = s_[i_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        // Takes four hex digits and writes the code unit as UTF-8: 0x00E9 is below 0x800, so it
        // becomes the two bytes 0xC3 and 0xA9.
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          const unsigned code = std::stoul(s_.substr(i_, 4), nullptr, 16);
          i_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          out += c;
      }
    }
    return eat('"');
  }
  // An immediately closing bracket gives an empty array; otherwise values are read while commas
  // follow, and one malformed item fails the whole array.
  bool array(Json& out) {
    out.kind = Json::Kind::array;
    eat('[');
    if (eat(']')) return true;
    do {
      Json item;
      if (!value(item)) return false;
      out.array.push_back(std::move(item));
    } while (eat(','));
    return eat(']');
  }
  // Each key must be a string followed by a colon; a repeated key keeps its last value because the
  // map entry is overwritten.
  bool object(Json& out) {
    out.kind = Json::Kind::object;
    eat('{');
    if (eat('}')) return true;
    do {
      skip();
      std::string key;
      if (!string(key) || !eat(':')) return false;
      Json item;
      if (!value(item)) return false;
      out.object[key] = std::move(item);
    } while (eat(','));
    return eat('}');
  }

  const std::string& s_;
  size_t i_ = 0;
};

// A missing "events" reads as the shared null value, whose array is empty, so a failed call yields
// no events. Each event keeps its whole object in fields, and seq is truncated to an integer.
std::vector<RelayEvent> toEvents(const Json& reply) {
  std::vector<RelayEvent> out;
  for (const auto& e : reply["events"].array) {
    RelayEvent ev;
    ev.seq = e["seq"].integer();
    ev.name = e["event"].string;
    ev.fields = e;
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace

// The result is null when the text does not start with a well-formed value.
Json Json::parse(const std::string& text) {
  Json out;
  Parser p(text);
  if (!p.value(out)) return {};
  return out;
}

// The null fallback is allocated once and never freed, so references to it stay valid even during
// static destruction. Indexing a value that is not an object also lands here, since its map is
// empty.
const Json& Json::operator[](const std::string& key) const {
  static const Json& none = *new Json();
  auto it = object.find(key);
  return it == object.end() ? none : it->second;
}

// The reply is read one byte at a time so nothing past its newline is consumed, leaving the stream
// at the start of the next reply. A reply without "ok": true, including one that does not parse,
// is reported but still returned.
Json TestRelay::call(Stream& control, const std::string& request) {
  const std::string line = request + "\n";
  if (Error e = control.write(std::as_bytes(std::span(line)), nullptr)) {
    ADD_FAILURE() << "relay manager: " << e.text();
    return {};
  }
  std::string reply;
  char c = 0;
  for (;;) {
    auto r = control.read(std::as_writable_bytes(std::span(&c, 1)), nullptr);
    // Zero bytes read means the manager closed the control connection.
    if (r.n == 0) {
      ADD_FAILURE() << "relay manager closed the control connection";
      return {};
    }
    if (c == '\n') break;
    reply += c;
  }
  Json out = Json::parse(reply);
  if (!out["ok"].boolean) ADD_FAILURE() << "relay manager: " << reply;
  return out;
}

std::unique_ptr<TestRelay> TestRelay::start(const std::string& optionsJson) {
  const char* where = std::getenv("TESSAVO_TEST_RELAY");
  if (where == nullptr) {
    ADD_FAILURE() << "TESSAVO_TEST_RELAY is not set: run the test under tests/relay/with-relay";
    return nullptr;
  }
  const std::string addr(where);
  const auto colon = addr.rfind(':');
  auto control =
      dialTcp(addr.substr(0, colon), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))),
              std::chrono::seconds(5));
  if (!control.ok()) {
    ADD_FAILURE() << "relay manager at " << addr << ": " << control.err.text();
    return nullptr;
  }
  // Line breaks become spaces because the manager reads one request per line.
  std::string options = optionsJson;  // one line on the wire
  for (auto& c : options) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Json reply = call(*control.value, R"({"cmd": "start", "options": )" + options + "}");
  if (!reply["ok"].boolean) return nullptr;
  // The relay's id tags every later command; the port is where tests dial the relay.
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(control.value), reply["id"].integer(),
                                                  static_cast<uint16_t>(reply["port"].integer())));
}

TestRelay::~TestRelay() {
  // A failed stop is only reported, so the destructor never throws on an error reply.
  call(R"({"cmd": "stop", "id": )" + std::to_string(id_) + "}");
}

std::vector<RelayEvent> TestRelay::events() {
  return toEvents(call(R"({"cmd": "events", "id": )" + std::to_string(id_) + "}"));
}

std::vector<RelayEvent> TestRelay::waitFor(const std::string& name, int count, int timeoutMs) {
  // The reply lists every event recorded so far, not just those named name; TestRelay::only picks
  // those out.
  return toEvents(call(R"({"cmd": "wait", "id": )" + std::to_string(id_) + R"(, "event": ")" +
                       name + R"(", "count": )" + std::to_string(count) + R"(, "timeoutMs": )" +
                       std::to_string(timeoutMs) + "}"));
}

std::vector<long long> TestRelay::forwardedSent() {
  const Json reply = call(R"({"cmd": "forwarded-sent", "id": )" + std::to_string(id_) + "}");
  std::vector<long long> out;
  // A missing "sent" reads as empty, so the result is then an empty list.
  for (const Json& n : reply["sent"].array) out.push_back(n.integer());
  return out;
}

std::vector<long long> TestRelay::forwardedWindows() {
  const Json reply = call(R"({"cmd": "forwarded-windows", "id": )" + std::to_string(id_) + "}");
  std::vector<long long> out;
  // Reads the "largest" list of the reply; a missing one gives an empty result.
  for (const Json& n : reply["largest"].array) out.push_back(n.integer());
  return out;
}

void TestRelay::release(int count) {
  call(R"({"cmd": "release", "id": )" + std::to_string(id_) + R"(, "count": )" +
       std::to_string(count) + "}");
}

void TestRelay::drop() {
  call(R"({"cmd": "drop", "id": )" + std::to_string(id_) + "}");
}

// Copies the matching events and keeps their recorded order.
std::vector<RelayEvent> TestRelay::only(const std::vector<RelayEvent>& all,
                                        const std::string& name) {
  std::vector<RelayEvent> out;
  for (const auto& e : all) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

}  // namespace tessavo::testing
