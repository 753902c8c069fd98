/*
 * Collects every connection-state change the store reports into one process-wide list, guarded by
 * a mutex and condition variable. A test thread can then read the whole history or block until
 * some snapshot matches. Constructing a StateLog clears the list and installs observe as the
 * store's observer, and the destructor removes it.
 */
#include "tests/integration/tunnel/state_log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/test_relay.h"

namespace tessavo::testing {
namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StateSnapshot> states;
};

// Allocated once and never freed, so observers and waiters that run late in the process still find
// it alive.
Shared& shared() {
  static Shared& s = *new Shared();
  return s;
}

// Runs as the store's observer. It takes the current kind, text and endpoint, and a missing text
// becomes an empty string.
void observe() {
  auto text = statusText();
  StateSnapshot snap{statusKind(), text ? *text : std::string(), endpointText()};
  std::lock_guard lock(shared().mu);
  shared().states.push_back(std::move(snap));
  shared().cv.notify_all();
}

}  // namespace

StateLog::StateLog() {
  std::lock_guard lock(shared().mu);
  shared().states.clear();
  setStoreObserverForTests(&observe);
}

StateLog::~StateLog() {
  setStoreObserverForTests(nullptr);
}

std::vector<StateSnapshot> StateLog::all() const {
  std::lock_guard lock(shared().mu);
  return shared().states;
}

bool StateLog::waitFor(const std::function<bool(const StateSnapshot&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared().mu);
  // Keeps its value across wake-ups, so pred sees each snapshot only once, and a match logged
  // before the call ends the wait at once.
  size_t seen = 0;
  const bool ok = shared().cv.wait_for(lock, timeout, [&] {
    for (; seen < shared().states.size(); ++seen) {
      if (pred(shared().states[seen])) return true;
    }
    return false;
  });
  if (!ok) ADD_FAILURE() << "state not reached; states so far:\n" << describe(shared().states);
  return ok;
}

std::string describe(const std::vector<StateSnapshot>& states) {
  std::string out;
  for (const auto& s : states) {
    out +=
        std::to_string(static_cast<int>(s.kind)) + " \"" + s.status + "\" [" + s.endpoint + "]\n";
  }
  return out;
}

long long assignedPort(TestRelay& relay) {
  const auto forwards = TestRelay::only(relay.waitFor("tcpip-forward"), "tcpip-forward");
  // Gives -1 when the relay reported no granted forward.
  return forwards.empty() ? -1 : forwards[0].num("assignedPort");
}

}  // namespace tessavo::testing
