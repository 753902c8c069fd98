// Every timeout of the program, in one record. The values are the program's constants; tests
// shrink them before starting the code under test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessavo {

// One timeout. Atomic, because tasks of an earlier test may still read it while the next test
// sets its own values.
class Timeout {
 public:
  using ms = std::chrono::milliseconds;
  constexpr Timeout(ms value) : ms_(value.count()) {}  // NOLINT(google-explicit-constructor)
  Timeout(const Timeout& other) : ms_(other.ms_.load()) {}
  Timeout& operator=(const Timeout& other) {
    ms_.store(other.ms_.load());
    return *this;
  }
  Timeout& operator=(ms value) {
    ms_.store(value.count());
    return *this;
  }
  ms get() const { return ms(ms_.load()); }
  operator ms() const { return get(); }  // NOLINT(google-explicit-constructor)

 private:
  std::atomic<std::int64_t> ms_;
};

template <typename ClockType, typename Duration>
std::chrono::time_point<ClockType, Duration> operator+(
    std::chrono::time_point<ClockType, Duration> t, const Timeout& d) {
  return t + d.get();
}

struct Timing {
  using ms = std::chrono::milliseconds;
  Timeout localProbe{ms(400)};   // connect to the local server to see whether it runs
  Timeout localDial{ms(2000)};   // connect to the local server for a forwarded connection
  Timeout sshDial{ms(12000)};    // TCP connect, handshake and authentication with a relay
  Timeout discovery{ms(25000)};  // from the shell's start to the public address in its output
  Timeout portGrace{ms(150)};    // how long a port that ends the output so far may still grow
  Timeout race{ms(30000)};       // from both attempts' start to a published address
  Timeout poll{ms(40)};          // how often the supervisor looks whether an address was published
  Timeout localRecheck{ms(2500)};    // re-probe of a local server the status says is not running
  Timeout keepAlive{ms(15000)};      // SSH keep-alive request to the relay; lost after 3 unanswered
  Timeout resolve{ms(2000)};         // name lookup of the published host
  Timeout copiedFeedback{ms(1500)};  // how long the copy button reads "Copied"
  Timeout copiedRepaint{ms(1600)};   // when the repaint after a copy comes
  Timeout passingMessage{ms(4000)};  // how long "Could not copy" stays before the status returns
};

// The process-wide record.
Timing& timing();

}  // namespace tessavo
