#include "tunnel/resolve.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tessavo {
namespace {

using namespace std::chrono_literals;

Ipv4Lookup noLookupExpected() {
  return [](const std::string& name) -> std::optional<std::string> {
    ADD_FAILURE() << "looked up " << name;
    return std::nullopt;
  };
}

TEST(ResolveIP, AnIPLiteralGivesItsStandardTextWithoutALookup) {
  const struct {
    const char* host;
    const char* text;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},  // mapped, written in hex
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:1:1:0:0:0:1", "2001:db8:1:1::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"::102:304", "::102:304"},  // IPv4-compatible: plain hex, not mixed notation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(resolveIPWith(c.host, noLookupExpected(), 1h), c.text);
  }
}

TEST(ResolveIP, ANameGivesTheFirstIPv4AddressOfTheSystemResolver) {
  // /etc/hosts usually gives localhost an IPv6 address as well; only IPv4 may come back.
  EXPECT_EQ(resolveIP("localhost"), "127.0.0.1");
}

TEST(ResolveIP, AFailedOrEmptyLookupGivesTheNameBack) {
  EXPECT_EQ(resolveIPWith(
                "relay.example", [](const std::string&) { return std::nullopt; }, 1h),
            "relay.example");
  EXPECT_EQ(
      resolveIPWith(
          "relay.example", [](const std::string&) { return std::optional<std::string>(""); }, 1h),
      "relay.example");
  EXPECT_EQ(resolveIPWith(
                "relay.example",
                [](const std::string& name) {
                  EXPECT_EQ(name, "relay.example");
                  return std::optional<std::string>("198.51.100.4");
                },
                1h),
            "198.51.100.4");
}

// Marks the end of the lookup task: the last copy of the lookup goes with the task.
struct SignalWhenGone {
  CancelFn signal;
  ~SignalWhenGone() { signal(); }
};

TEST(ResolveIP, ALookupSlowerThanTheBoundGivesTheNameAndFinishesHarmlessly) {
  auto [gate, openGate] = Context::withCancel(Context::background());
  auto [gone, signalGone] = Context::withCancel(Context::background());
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    auto marker = std::make_shared<SignalWhenGone>(SignalWhenGone{signalGone});
    Ipv4Lookup slow = [gate = gate, marker, started](const std::string&) {
      started->store(true);
      gate->waitUntil();
      return std::optional<std::string>("198.51.100.4");
    };
    EXPECT_EQ(resolveIPWith("relay.example", slow, 20ms), "relay.example");
  }
  // The lookup now finishes after its waiter has returned and dropped everything it had; under
  // AddressSanitizer a write into freed state would fail here.
  openGate();
  EXPECT_EQ(gone->waitUntil(Clock::now() + 30s), errCanceled());
  EXPECT_TRUE(started->load());
}

}  // namespace
}  // namespace tessavo
