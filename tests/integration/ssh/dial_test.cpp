// Dialling the relay: authentication in the program's order, the pinned host key, and the ends
// of a dial that cannot finish.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "tests/integration/ssh/ssh_fixture.h"
#include "tests/support/tcp_server.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> methodsTried(const std::vector<RelayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : TestRelay::only(events, "auth")) out.push_back(e.str("method"));
  return out;
}

struct AuthCase {
  std::string name;
  std::string options;
  std::vector<std::string> tried;
};

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

// The client starts with "none", then tries public key, password and keyboard-interactive, each
// only when the relay offers it, and stops at the first that succeeds.
TEST_P(AuthTest, SucceedsAfterTryingOfferedMethodsInOrder) {
  auto relay = TestRelay::start(GetParam().options);
  ASSERT_TRUE(relay);
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(10s));
  ASSERT_TRUE(client.ok()) << client.err.text();
  auto events = relay->waitFor("auth-success");
  EXPECT_EQ(methodsTried(events), GetParam().tried);
  for (const auto& e : TestRelay::only(events, "auth")) {
    EXPECT_EQ(e.str("user"), "tcp");
    if (e.str("method") == "publickey") {
      EXPECT_EQ(e.str("keyType"), "ssh-ed25519");
    }
  }
}

const std::string kAll = R"("allow": ["publickey", "password", "keyboard-interactive"])";

INSTANTIATE_TEST_SUITE_P(
    Methods, AuthTest,
    ::testing::Values(
        AuthCase{"None", R"({"auth": "none"})", {"none"}},
        AuthCase{"PublicKey", R"({"auth": "publickey", )" + kAll + "}", {"none", "publickey"}},
        AuthCase{
            "Password", R"({"auth": "password", )" + kAll + "}", {"none", "publickey", "password"}},
        AuthCase{"PasswordOnlyOffered", R"({"auth": "password"})", {"none", "password"}},
        AuthCase{"KeyboardInteractive",
                 R"({"auth": "keyboard-interactive", )" + kAll + "}",
                 {"none", "publickey", "password", "keyboard-interactive"}},
        AuthCase{"KeyboardInteractiveOnlyOffered",
                 R"({"auth": "keyboard-interactive"})",
                 {"none", "keyboard-interactive"}}),
    [](const auto& info) { return info.param.name; });

// Every round of prompts gets as many empty answers as it has prompts.
TEST(KeyboardInteractive, AnswersEveryRoundWithEmptyAnswers) {
  auto relay = TestRelay::start(
      R"({"auth": "keyboard-interactive",
          "kbdintRounds": [["Password: ", "One-time code: ", "Name: "], [], ["PIN: "]]})");
  ASSERT_TRUE(relay);
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(10s));
  ASSERT_TRUE(client.ok()) << client.err.text();
  auto rounds = TestRelay::only(relay->waitFor("auth-success"), "kbdint-answers");
  ASSERT_EQ(rounds.size(), 3u);
  const std::vector<size_t> expected = {3, 0, 1};
  for (size_t i = 0; i < rounds.size(); ++i) {
    const auto& answers = rounds[i].fields["answers"].array;
    EXPECT_EQ(answers.size(), expected[i]) << "round " << i;
    for (const auto& a : answers) EXPECT_EQ(a.string, "");
  }
}

TEST(Auth, FailsWhenNoOfferedMethodSucceeds) {
  // Offers only public key, and accepts none.
  auto relay = TestRelay::start(R"({"auth": "password", "allow": ["publickey"]})");
  ASSERT_TRUE(relay);
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(10s));
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.err.text().find("authentication"), std::string::npos) << client.err.text();
  EXPECT_EQ(methodsTried(relay->events()), (std::vector<std::string>{"none", "publickey"}));
}

TEST(HostKey, AnyOfThePinnedKeysIsAccepted) {
  auto relay = TestRelay::start(R"({"hostKey": "secondary"})");
  ASSERT_TRUE(relay);
  auto client =
      ssh::dial(relay->addr(), relayConfig({kPrimaryHostKey, kSecondaryHostKey}), withTimeout(10s));
  EXPECT_TRUE(client.ok()) << client.err.text();
}

// A relay presenting a key that is not pinned is left before authentication: it never sees a
// login attempt, let alone a forward request.
TEST(HostKey, OtherKeyFailsBeforeAuthentication) {
  auto relay = TestRelay::start(R"({"hostKey": "other"})");
  ASSERT_TRUE(relay);
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(10s));
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.err.text().find("host key"), std::string::npos) << client.err.text();
  auto events = relay->waitFor("connection-closed");
  EXPECT_TRUE(TestRelay::only(events, "auth").empty());
  EXPECT_TRUE(TestRelay::only(events, "tcpip-forward").empty());
}

// Nothing but the refusal can end this dial: neither timeout would end it within the test.
TEST(Dial, RefusedConnectionFailsAtOnce) {
  auto config = relayConfig();
  config.connectTimeout = 1h;
  auto client = ssh::dial("127.0.0.1:" + std::to_string(unusedPort()), config, withTimeout(1h));
  ASSERT_FALSE(client.ok());
  EXPECT_FALSE(client.err.is(errDeadlineExceeded())) << client.err.text();
  EXPECT_EQ(client.err.text().find("timed out"), std::string::npos) << client.err.text();
}

#ifndef _WIN32
// A listener whose accept queue is full drops new connection attempts, so they hang: the
// connect timeout of the configuration ends them. (Windows refuses such attempts instead.)
TEST(Dial, ConnectTimeoutBoundsTheTcpConnect) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  auto filler = dialTcp("127.0.0.1", port, 2s);  // fills the queue
  ASSERT_TRUE(filler.ok()) << filler.err.text();

  auto config = relayConfig();
  config.connectTimeout = 300ms;
  const auto start = Clock::now();
  // The context would never end the dial within the test: only the connect timeout can.
  auto client = ssh::dial("127.0.0.1:" + std::to_string(port), config, withTimeout(1h));
  const auto took = Clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.err.text().find("timed out"), std::string::npos) << client.err.text();
  EXPECT_FALSE(client.err.is(errDeadlineExceeded())) << client.err.text();
  EXPECT_GE(took, 300ms);
}
#endif

// A server that accepts TCP and never speaks SSH: the dial ends when its context's deadline
// passes, with the deadline's error. Nothing else could end it: the TCP connect succeeds, and
// the server never answers.
TEST(Dial, SilentServerFailsAtTheDeadline) {
  auto relay = TestRelay::start(R"({"mode": "silent"})");
  ASSERT_TRUE(relay);
  const auto start = Clock::now();
  auto client = ssh::dial(relay->addr(), relayConfig(), withTimeout(300ms));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.err.is(errDeadlineExceeded())) << client.err.text();
  EXPECT_GE(took, 300ms);
  // The abandoned attempt lets go of its connection.
  relay->waitFor("connection-closed");
}

TEST(Dial, CancelEndsTheWaitPromptly) {
  auto relay = TestRelay::start(R"({"mode": "silent"})");
  ASSERT_TRUE(relay);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    relay->waitFor("connection-opened");
    cancel();
  });
  // The context has no deadline and the server never answers: only the cancel ends the dial.
  auto client = ssh::dial(relay->addr(), relayConfig(), ctx);
  canceller.join();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.err.is(errCanceled())) << client.err.text();
  relay->waitFor("connection-closed");
}

}  // namespace
}  // namespace tessavo::testing
