#include "tunnel/supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/timing.h"
#include "state/connection_state.h"
#include "tests/support/tcp_server.h"
#include "tunnel/local_service.h"
#include "tunnel/local_status.h"

namespace tessavo {
namespace {

using namespace std::chrono_literals;
using testing::TcpServer;

const std::vector<RelayEntry> kRelays = {{"primary.example:443", "tcp"},
                                         {"secondary.example:443", "tcp"}};

// Records what each attempt was given and lets the test drive it.
// Shared with the attempts, which the supervisor never joins and which may outlive a test's scope.
struct Script : std::enable_shared_from_this<Script> {
  struct Call {
    ContextPtr raceCtx, appCtx;
    std::string addr, user;
    PublishedFlag published;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  // What an attempt does after recording itself.
  std::function<Error(const Call&)> body = [](const Call& c) { return c.raceCtx->waitUntil(); };

  RelayAttempt attempt() {
    return [self = shared_from_this()](const ContextPtr& race, const ContextPtr& app,
                                       const std::string& addr, const std::string& user,
                                       const PublishedFlag& published) {
      Call call{race, app, addr, user, published};
      std::function<Error(const Call&)> run;
      {
        std::lock_guard lock(self->mu);
        self->calls.push_back(call);
        self->cv.notify_all();
        run = self->body;
      }
      return run(call);
    };
  }
  void awaitAttempts(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls.size() >= n; });
  }
  Call call(size_t i) {
    std::lock_guard lock(mu);
    return calls.at(i);
  }
};

// A run of the supervisor over the scripted attempts, on a thread of its own.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = timing();
    timing().race = 1h;
    resetConnectionState();
    setLocalServicePortForTests(testing::unusedPort());
    std::tie(app_, cancel_) = Context::withCancel(Context::background());
  }
  void TearDown() override {
    cancel_();
    if (run_.joinable()) run_.join();
    setRaceClosingHookForTests(nullptr);
    timing() = saved_;
    setLocalServicePortForTests(LOCAL_SERVICE_PORT);
    resetConnectionState();
  }
  // Starts the run and waits until both attempts have started.
  void start() {
    run_ = std::thread([this] { runTunnelWith(app_, kRelays, script_->attempt()); });
    script_->awaitAttempts(2);
  }
  // The window closes: the run ends.
  void stop() {
    cancel_();
    run_.join();
  }

  Timing saved_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ContextPtr app_;
  CancelFn cancel_;
  std::thread run_;
};

// Publishes as the primary attempt would, with its flag.
bool publishAsWinner(const PublishedFlag& published) {
  bool expected = false;
  if (!published->compare_exchange_strong(expected, true)) return false;
  setEndpoint("relay.example:40001");
  setStatus(StatusKind::online, "Online");
  return true;
}

TEST_F(Supervisor, ProbeWithoutServerStillStartsBothAttemptsWithTheirArguments) {
  start();
  EXPECT_EQ(statusKind(), StatusKind::connecting);
  EXPECT_EQ(*statusText(), "Connecting \u2014 start USB Redirector first");

  auto first = script_->call(0), second = script_->call(1);
  std::vector<std::string> addrs = {first.addr, second.addr};
  std::sort(addrs.begin(), addrs.end());
  EXPECT_EQ(addrs, (std::vector<std::string>{"primary.example:443", "secondary.example:443"}));
  EXPECT_EQ(first.user, "tcp");
  EXPECT_EQ(first.appCtx, app_);
  EXPECT_EQ(first.raceCtx, second.raceCtx);  // one race context shared by both
  EXPECT_NE(first.raceCtx, app_);
  EXPECT_EQ(first.published, second.published);
  EXPECT_FALSE(first.published->load());
  EXPECT_FALSE(first.raceCtx->done());

  stop();
  EXPECT_TRUE(first.raceCtx->done());
}

TEST_F(Supervisor, ProbeWithServerSaysConnecting) {
  TcpServer server(TcpServer::drain);
  setLocalServicePortForTests(server.port());
  start();
  EXPECT_EQ(*statusText(), "Connecting");
  stop();
}

TEST_F(Supervisor, DeadlineFailsTheRunAndNothingChangesAfterwards) {
  timing().race = 20ms;
  // Attempts keep running after the supervisor has returned and still touch what they hold.
  auto [gate, openGate] = Context::withCancel(Context::background());
  script_->body = [gate = gate](const Script::Call& c) {
    c.raceCtx->waitUntil();
    gate->waitUntil();
    c.published->store(false);
    return c.raceCtx->err();
  };
  setEndpoint("stale:1");
  runTunnelWith(app_, kRelays, script_->attempt());
  script_->awaitAttempts(2);

  EXPECT_EQ(statusKind(), StatusKind::failed);
  EXPECT_EQ(*statusText(), "Could not create a public address");
  EXPECT_EQ(endpointText(), "");
  EXPECT_TRUE(script_->call(0).raceCtx->done());
  EXPECT_FALSE(app_->done());

  cancel_();  // the window closes later: the supervisor has returned and stores nothing more
  openGate();
  EXPECT_EQ(statusKind(), StatusKind::failed);
  EXPECT_EQ(*statusText(), "Could not create a public address");
}

TEST_F(Supervisor, CancelWhileRacingStopsAndKeepsTheAddress) {
  start();
  stop();
  EXPECT_EQ(statusKind(), StatusKind::stopped);
  EXPECT_EQ(*statusText(), "Stopped");
  EXPECT_EQ(endpointText(), "");
  EXPECT_EQ(script_->call(0).raceCtx->err(), errCanceled());
}

TEST_F(Supervisor, PublicationEndsTheRaceAndHoldsUntilTheAppEnds) {
  script_->body = [](const Script::Call& c) {
    if (c.addr == "secondary.example:443") {
      publishAsWinner(c.published);
      // The winner holds on the application's context, not the race's.
      return c.appCtx->waitUntil();
    }
    return c.raceCtx->waitUntil();
  };
  start();
  // Only the supervisor's reaction to the flag can end the race: the deadline is an hour away.
  EXPECT_EQ(script_->call(0).raceCtx->waitUntil(Clock::now() + 1min), errCanceled());
  EXPECT_FALSE(app_->done());
  EXPECT_EQ(statusKind(), StatusKind::online);

  stop();
  EXPECT_EQ(statusKind(), StatusKind::stopped);
  EXPECT_EQ(*statusText(), "Stopped");
  EXPECT_EQ(endpointText(), "relay.example:40001");
}

TEST_F(Supervisor, AFailedAttemptLeavesTheOtherToWin) {
  script_->body = [](const Script::Call& c) {
    if (c.addr == "primary.example:443") return Error::make("connection refused");
    c.published->store(true);
    return c.appCtx->waitUntil();
  };
  start();
  EXPECT_EQ(script_->call(0).raceCtx->waitUntil(Clock::now() + 1min), errCanceled());
  stop();
  EXPECT_EQ(statusKind(), StatusKind::stopped);
}

TEST_F(Supervisor, BothAttemptsEndingWithoutAnAddressFailAtOnce) {
  script_->body = [](const Script::Call&) { return Error::make("connection refused"); };
  // Returns long before the hour is up.
  runTunnelWith(app_, kRelays, script_->attempt());
  EXPECT_EQ(statusKind(), StatusKind::failed);
  EXPECT_EQ(*statusText(), "Could not create a public address");
  EXPECT_EQ(endpointText(), "");
  EXPECT_TRUE(script_->call(0).raceCtx->done());
  // The race is closed: an attempt cannot publish under the failure.
  bool expected = false;
  EXPECT_FALSE(script_->call(0).published->compare_exchange_strong(expected, true));
}

// The race-closing hook of the test below: publishes with the run's flag, once both attempts
// have started (the deadline may pass before they do on a loaded machine).
struct AtTheDeadline {
  static inline std::mutex mu;
  static inline std::shared_ptr<Script> script;
  static inline std::optional<Clock::time_point> calledAt;
  static void hook() {
    std::lock_guard lock(mu);
    calledAt = Clock::now();
    script->awaitAttempts(2);
    publishAsWinner(script->call(0).published);
  }
};

// An address published at the last moment, after the supervisor woke at the deadline and before
// it closed the race, stands. The hook publishes exactly there, so the run takes that branch
// whatever the machine's load; the attempts themselves never publish.
TEST_F(Supervisor, APublicationAtTheDeadlineIsNoFailure) {
  timing().race = 50ms;
  timing().poll = 1h;  // the supervisor's only wake-up is the deadline
  script_->body = [](const Script::Call& c) {
    if (c.addr == "primary.example:443") return c.appCtx->waitUntil();  // the winner holds
    return c.raceCtx->waitUntil();
  };
  {
    std::lock_guard lock(AtTheDeadline::mu);
    AtTheDeadline::script = script_;
    AtTheDeadline::calledAt.reset();
  }
  setRaceClosingHookForTests(&AtTheDeadline::hook);
  const auto started = Clock::now();
  start();
  for (size_t i = 0; i < 2; ++i) {
    if (script_->call(i).addr != "secondary.example:443") continue;
    EXPECT_EQ(script_->call(i).raceCtx->waitUntil(Clock::now() + 1min), errCanceled());
  }
  {
    std::lock_guard lock(AtTheDeadline::mu);
    ASSERT_TRUE(AtTheDeadline::calledAt) << "the race ended without reaching its deadline";
    EXPECT_GE(*AtTheDeadline::calledAt - started, 50ms);
    AtTheDeadline::script.reset();
  }
  EXPECT_EQ(statusKind(), StatusKind::online);
  EXPECT_EQ(endpointText(), "relay.example:40001");
  stop();
  EXPECT_EQ(statusKind(), StatusKind::stopped);
}

TEST_F(Supervisor, ALocalServerStartedDuringTheRaceIsNoticed) {
  timing().localRecheck = 50ms;
  start();
  EXPECT_TRUE(statusSaysLocalDown());
  {
    static std::mutex mu;
    static std::condition_variable stored;
    setStoreObserverForTests([] {
      std::lock_guard lock(mu);
      stored.notify_all();
    });
    TcpServer server(TcpServer::drain, localServicePort());
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(stored.wait_for(lock, 30s, [] { return !statusSaysLocalDown(); }));
    }
    setStoreObserverForTests(nullptr);
    EXPECT_EQ(statusKind(), StatusKind::connecting);
    EXPECT_EQ(*statusText(), "Connecting");
  }
  stop();
}

// A forwarded connection's dial of the local server is news only for the online statuses.
TEST(LocalStatus, DialsMoveOnlyBetweenOnlineAndItsWarning) {
  struct {
    StatusKind kind;
    const char* text;
    bool reached;
    StatusKind wantKind;
    const char* wantText;
  } const cases[] = {
      {StatusKind::online, "Online", false, StatusKind::warning,
       "Online \u2014 USB Redirector is not running"},
      {StatusKind::warning, "Online \u2014 USB Redirector is not running", true, StatusKind::online,
       "Online"},
      {StatusKind::online, "Online", true, StatusKind::online, "Online"},
      {StatusKind::warning, "Online \u2014 USB Redirector is not running", false,
       StatusKind::warning, "Online \u2014 USB Redirector is not running"},
      {StatusKind::warning, "Could not copy", true, StatusKind::warning, "Could not copy"},
      {StatusKind::connecting, "Connecting", false, StatusKind::connecting, "Connecting"},
      {StatusKind::failed, "Connection to the relay was lost \u2014 restart Tessavo", true,
       StatusKind::failed, "Connection to the relay was lost \u2014 restart Tessavo"},
      {StatusKind::stopped, "Stopped", true, StatusKind::stopped, "Stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << (c.reached ? " reached" : " refused"));
    setStatus(c.kind, c.text);
    noteLocalDial(c.reached);
    EXPECT_EQ(statusKind(), c.wantKind);
    EXPECT_EQ(*statusText(), c.wantText);
  }
  resetConnectionState();
}

}  // namespace
}  // namespace tessavo
