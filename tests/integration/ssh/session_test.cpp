// Shell sessions: the pseudo-terminal request on the wire, the shell, the output streams, the
// end of input, and the order in which an attempt's releases reach the relay.
#include <gtest/gtest.h>

#include "tests/integration/ssh/ssh_fixture.h"

namespace tessavo::testing {
namespace {

using namespace std::chrono_literals;

struct Attempt {
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<ssh::Client> client;
  std::unique_ptr<ssh::Listener> listener;
  std::unique_ptr<ssh::Session> session;
  std::shared_ptr<Stream> out, err;

  // Dial, forward, open a session and take its streams: what a relay attempt does before the
  // pseudo-terminal.
  static Attempt open(const std::string& options) {
    Attempt a;
    a.relay = TestRelay::start(options);
    if (!a.relay) return a;
    auto client = ssh::dial(a.relay->addr(), relayConfig(), withTimeout(10s));
    EXPECT_TRUE(client.ok()) << client.err.text();
    if (!client.ok()) return a;
    a.client = std::move(client.value);
    auto listener = a.client->listen("0.0.0.0", 0, withTimeout(10s));
    EXPECT_TRUE(listener.ok()) << listener.err.text();
    if (listener.ok()) a.listener = std::move(listener.value);
    auto session = a.client->newSession(withTimeout(10s));
    EXPECT_TRUE(session.ok()) << session.err.text();
    if (!session.ok()) return a;
    a.session = std::move(session.value);
    a.out = a.session->stdoutStream();
    a.err = a.session->stderrStream();
    return a;
  }
  bool ready() const { return session != nullptr && listener != nullptr; }
  std::string address() const { return "tcp://localhost:" + std::to_string(listener->port()); }
};

TEST(Session, PtyRequestCarriesExactlyTheProgramsValues) {
  auto a = Attempt::open("{}");
  ASSERT_TRUE(a.ready());
  ASSERT_FALSE(a.session->requestPty(ssh::PtyRequest{}, withTimeout(10s)));
  ASSERT_FALSE(a.session->shell(withTimeout(10s)));
  ASSERT_FALSE(a.session->closeInput());
  const auto text = readUntil(*a.out, a.address(), withTimeout(10s));
  EXPECT_NE(text.find(a.address()), std::string::npos) << text;

  auto events = a.relay->waitFor("session-eof");
  auto pty = TestRelay::only(events, "pty-req");
  ASSERT_EQ(pty.size(), 1u);
  EXPECT_EQ(pty[0].str("term"), "xterm");
  EXPECT_EQ(pty[0].num("cols"), 80);
  EXPECT_EQ(pty[0].num("rows"), 24);
  EXPECT_EQ(pty[0].num("widthPx"), 640);
  EXPECT_EQ(pty[0].num("heightPx"), 192);
  EXPECT_EQ(pty[0].str("modes"), "00");  // only the end marker
  EXPECT_TRUE(pty[0].flag("wantReply"));
  auto shell = TestRelay::only(events, "shell");
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_TRUE(shell[0].flag("wantReply"));
  EXPECT_LT(pty[0].seq, shell[0].seq);
  EXPECT_LT(shell[0].seq, TestRelay::only(events, "session-eof")[0].seq);
}

TEST(Session, RefusedPtyIsReportedAndTheShellStillWorks) {
  auto a = Attempt::open(R"({"refusePty": true})");
  ASSERT_TRUE(a.ready());
  Error pty = a.session->requestPty(ssh::PtyRequest{}, withTimeout(10s));
  ASSERT_TRUE(pty);
  EXPECT_TRUE(pty.is(ssh::errRefused())) << pty.text();
  ASSERT_FALSE(a.session->shell(withTimeout(10s)));
  a.session->closeInput();
  const auto text = readUntil(*a.out, a.address(), withTimeout(10s));
  EXPECT_NE(text.find(a.address()), std::string::npos) << text;
}

TEST(Session, RefusedShellIsAnError) {
  auto a = Attempt::open(R"({"refuseShell": true})");
  ASSERT_TRUE(a.ready());
  ASSERT_FALSE(a.session->requestPty(ssh::PtyRequest{}, withTimeout(10s)));
  Error shell = a.session->shell(withTimeout(10s));
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell.is(ssh::errRefused())) << shell.text();
  EXPECT_EQ(shell.text().rfind("shell: ", 0), 0u) << shell.text();
}

// Written on standard error, in pieces, after a delay, among escape codes and decoys: the bytes
// arrive unchanged on the standard error stream, and the standard output stream stays empty.
TEST(Session, StandardErrorIsItsOwnStream) {
  auto a = Attempt::open(
      R"({"address": {"stream": "stderr", "pieces": 4, "pieceDelayMs": 20, "delayMs": 50,
                      "decorate": true}})");
  ASSERT_TRUE(a.ready());
  a.session->requestPty(ssh::PtyRequest{}, withTimeout(10s));
  ASSERT_FALSE(a.session->shell(withTimeout(10s)));
  a.session->closeInput();
  auto written = a.relay->waitFor("address-written");
  const auto expected = TestRelay::only(written, "address-written")[0].str("text");
  const auto text = readUntil(*a.err, "tcp://later.decoy:4444\r\n", withTimeout(10s));
  EXPECT_EQ(text, expected);
  EXPECT_NE(text.find("\x1b[1;32m" + a.address() + "\x1b[0m"), std::string::npos);
  // Nothing on standard output: a read with a short deadline finds nothing.
  std::byte b[16];
  auto r = a.out->read(b, withTimeout(50ms));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.is(errDeadlineExceeded())) << r.err.text();
}

TEST(Session, OutputEndsWhenTheRelayClosesTheSession) {
  auto a = Attempt::open("{}");
  ASSERT_TRUE(a.ready());
  ASSERT_FALSE(a.session->shell(withTimeout(10s)));
  a.session->closeInput();
  readUntil(*a.out, a.address(), withTimeout(10s));
  a.relay->drop();
  std::vector<std::byte> buf(64);
  auto r = a.out->read(buf, withTimeout(10s));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err.is(errDeadlineExceeded())) << r.err.text();
}

// The releases of an attempt, in its order, reach the relay in that order: the session's close,
// the cancelled forward (same address and port), then the end of the connection.
TEST(Session, ReleasesReachTheRelayInOrder) {
  auto a = Attempt::open("{}");
  ASSERT_TRUE(a.ready());
  ASSERT_FALSE(a.session->shell(withTimeout(10s)));
  const uint16_t port = a.listener->port();
  a.session->close();
  a.listener->close();
  a.client->close();
  auto events = a.relay->waitFor("connection-closed");
  auto closed = TestRelay::only(events, "session-close-received");
  auto cancel = TestRelay::only(events, "cancel-tcpip-forward");
  auto end = TestRelay::only(events, "connection-closed");
  std::string all;
  for (const auto& e : events) all += e.name + " ";
  ASSERT_EQ(closed.size(), 1u) << all;
  ASSERT_EQ(cancel.size(), 1u) << all;
  EXPECT_EQ(cancel[0].str("address"), "0.0.0.0");
  EXPECT_EQ(cancel[0].num("port"), port);
  EXPECT_LT(closed[0].seq, cancel[0].seq);
  EXPECT_LT(cancel[0].seq, end[0].seq);
  // Streams of a closed session end with an error rather than waiting.
  std::byte b[16];
  EXPECT_TRUE(a.out->read(b, withTimeout(5s)).err.is(errClosed()));
}

}  // namespace
}  // namespace tessavo::testing
