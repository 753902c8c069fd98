// The test relay from C++: talks to the relay manager (tests/relay/relay.py) that the test's
// wrapper (tests/relay/with-relay) started and named in TESSAVO_TEST_RELAY. Works the same in
// native tests and in Windows tests under Wine.
//
//   auto relay = TestRelay::start(R"({"auth": "password", "hostKey": "primary"})");
//   ASSERT_TRUE(relay);
//   ... dial relay->addr() ...
//   auto events = relay->waitFor("cancel-tcpip-forward");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"

namespace tessavo::testing {

// A JSON value, as much as the relay's answers need.
struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  static Json parse(const std::string& text);            // null on malformed text
  const Json& operator[](const std::string& key) const;  // null when absent
  std::string str() const { return string; }
  long long integer() const { return static_cast<long long>(number); }
};

// One recorded event: "seq", "event" and the event's own fields.
struct RelayEvent {
  long long seq = 0;
  std::string name;
  Json fields;  // the whole object
  std::string str(const std::string& key) const { return fields[key].string; }
  long long num(const std::string& key) const { return fields[key].integer(); }
  bool flag(const std::string& key) const { return fields[key].boolean; }
};

class TestRelay {
 public:
  // Starts a relay; optionsJson is the options object (see relay.py). Null after a failure,
  // which has been reported to GoogleTest with the manager's words.
  static std::unique_ptr<TestRelay> start(const std::string& optionsJson = "{}");
  ~TestRelay();  // stops the relay

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<RelayEvent> events();
  // Waits until `count` events named `name` were recorded; all events so far. A timeout is
  // reported to GoogleTest and returns what was recorded.
  std::vector<RelayEvent> waitFor(const std::string& name, int count = 1, int timeoutMs = 10000);
  // Channel data bytes the relay has put on the wire so far on each forwarded channel, in the
  // order the channels opened: never more than the client's window allowed, unless the relay
  // was told to overrun it.
  std::vector<long long> forwardedSent();
  // The largest send window each forwarded channel had, in the order the channels opened: the
  // window the client opened it with, or what a window adjust made it.
  std::vector<long long> forwardedWindows();
  // Lets `count` more gated pieces of the address be written (the option "gated").
  void release(int count = 1);
  // Closes every connection of the relay abruptly.
  void drop();

  // Events named `name`, in order.
  static std::vector<RelayEvent> only(const std::vector<RelayEvent>& all, const std::string& name);

 private:
  TestRelay(std::unique_ptr<Stream> control, long long id, uint16_t port)
      : control_(std::move(control)), id_(id), port_(port) {}
  static Json call(Stream& control, const std::string& request);
  Json call(const std::string& request) { return call(*control_, request); }

  std::unique_ptr<Stream> control_;
  long long id_;
  uint16_t port_;
};

}  // namespace tessavo::testing
