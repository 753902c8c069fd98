// Follows the connection state as the tunnel stores it, so a test can wait for a state and
// check the sequence that led there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "state/connection_state.h"

namespace tessavo::testing {

struct StateSnapshot {
  StatusKind kind = StatusKind::connecting;
  std::string status;  // "" when none was stored yet
  std::string endpoint;
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// Installs itself as the store observer for its lifetime; one at a time.
class StateLog {
 public:
  StateLog();
  ~StateLog();
  std::vector<StateSnapshot> all() const;
  // Waits until a snapshot satisfies pred (reported to GoogleTest when it times out).
  bool waitFor(const std::function<bool(const StateSnapshot&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
};

std::string describe(const std::vector<StateSnapshot>& states);

class TestRelay;
// Waits for the relay to grant a forward and gives the port it assigned.
long long assignedPort(TestRelay& relay);

}  // namespace tessavo::testing
