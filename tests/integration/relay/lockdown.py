#!/usr/bin/python3
"""The relay of relay/ against the OpenSSH client: it gives each connection its own public port,
says that port and no other, frees it when the client leaves or vanishes, holds each connection
to one forward with its session and each source and the whole relay to their bounds, and refuses
everything else.

Needs root; exits 77 (skipped) where sshd cannot run.
"""

import os
import queue
import re
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import own_relay  # noqa: E402

RELAYS_FILE = os.path.join(own_relay.SOURCE_DIR, "scripts", "relays-file")
ADDRESS = re.compile(r"tcp://127\.0\.0\.1:(\d+)")
ALLOCATED = re.compile(r"Allocated port (\d+) for remote forward")


class Echo:
    def __init__(self):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                while data := self.request.recv(65536):
                    self.request.sendall(data)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Client:
    """One OpenSSH client connection to the relay; its output read line by line as it comes."""

    def __init__(self, test, *options, user="tcp", command=None, env=None, port=None, key=None):
        cmd = ["ssh", "-F", "/dev/null", "-i", key or test.key, "-p", str(port or test.port),
               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10",
               *options, "%s@127.0.0.1" % user]
        if command:
            cmd.append(command)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.open_streams = 2
        self.out = []
        self.err = []
        self.readers = [threading.Thread(target=self._read, args=(stream, store), daemon=True)
                        for stream, store in ((self.proc.stdout, self.out),
                                              (self.proc.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, store):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")
            store.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_line(self, pattern, timeout=20):
        """The first match of pattern in either stream, or None when the client ended first."""
        deadline = time.monotonic() + timeout
        for line in self.out + self.err:
            if m := pattern.search(line):
                return m
        while self.open_streams:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no %r within %d s; stdout %r, stderr %r"
                                     % (pattern.pattern, timeout, self.out, self.err))
            if line is None:  # one stream ended (ssh -N closes its standard output at once)
                self.open_streams -= 1
            elif m := pattern.search(line):
                return m
        return None

    def finish(self, timeout=30):
        """Waits for the client to end by itself; its exit status."""
        status = self.proc.wait(timeout=timeout)
        self.close()
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        for reader in self.readers:
            reader.join(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()

    def transcript(self):
        return "status %r, stdout %r, stderr %r" % (self.proc.poll(), self.out, self.err)


listening = own_relay.listening


def wait_until(what, probe, timeout=15):
    deadline = time.monotonic() + timeout
    while not probe():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def loopback_only(port):
    """Whether every socket listening on port is bound to a loopback address."""
    held = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.split("\n")
    local = [line.split()[3].rpartition(":")[0] for line in held if line.strip()]
    return bool(local) and all(a.startswith("127.") or a == "[::1]" for a in local)


def echo_through(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        got = bytearray()
        while chunk := conn.recv(65536):
            got += chunk
    return bytes(got)


def forced_command_environ(relays):
    """Environments of the forced commands running now (root reads them from /proc)."""
    envs = []
    for name, pid in relays.connection_processes():
        if name == "tail":
            with open("/proc/%d/environ" % pid, "rb") as f:
                envs.append(dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item))
    return envs


class Lockdown(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relays = own_relay.Relays()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.key = os.path.join(cls.tmp.name, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cls.key], check=True)
        for kind in ("rsa", "ecdsa"):
            subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", cls.key + "." + kind],
                           check=True)
        # Keep-alives every second: a client that vanished is dropped after four.
        cls.port = cls.relays.start("lockdown", extra=["--keepalive", "1"])
        cls.dir = cls.relays.dir("lockdown")
        cls.echo = Echo()

    @classmethod
    def tearDownClass(cls):
        cls.echo.stop()
        cls.relays.__exit__(None, None, None)
        cls.tmp.cleanup()

    def connect(self, *options, **kw):
        client = Client(self, *options, **kw)
        self.addCleanup(client.close)
        return client

    def forward(self, *options, **kw):
        return self.connect("-T", "-R", "0.0.0.0:0:127.0.0.1:%d" % self.echo.port, *options,
                            **kw)

    def log(self, name="lockdown"):
        with open(os.path.join(self.relays.dir(name), "sshd.log"), errors="replace") as f:
            return f.read()

    def said_port(self, client):
        m = client.wait_line(ADDRESS)
        self.assertIsNotNone(m, "the relay said no address; " + client.transcript())
        granted = client.wait_line(ALLOCATED)
        self.assertIsNotNone(granted, client.transcript())
        self.assertEqual(m.group(1), granted.group(1),
                         "the relay said another port than the one it granted this client")
        return int(m.group(1))

    def test_each_connection_hears_its_own_port_and_the_port_is_freed_after(self):
        first = self.forward()
        first_port = self.said_port(first)
        second = self.forward()
        second_port = self.said_port(second)
        self.assertNotEqual(first_port, second_port)
        payload = os.urandom(200 * 1024)
        self.assertEqual(echo_through(first_port, payload), payload)
        self.assertEqual(echo_through(second_port, payload), payload)

        first.close()
        wait_until("the first client's port to close", lambda: not listening(first_port))
        self.assertEqual(echo_through(second_port, b"still here"), b"still here")
        second.close()
        wait_until("the second client's port to close", lambda: not listening(second_port))
        wait_until("the connections' processes to end",
                   lambda: not self.relays.connection_processes())

    def test_a_command_of_the_clients_choice_does_not_run(self):
        marker = os.path.join(self.dir, "ran")
        client = self.forward(command="echo injected-$((6*7)); touch %s" % marker)
        self.said_port(client)
        client.close()
        self.assertNotIn("injected-42", "\n".join(client.out + client.err))
        self.assertFalse(os.path.exists(marker))

    def test_agent_and_x11_forwarding_are_refused(self):
        sock = os.path.join(self.tmp.name, "agent.sock")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (agent.terminate(), agent.wait()))
        wait_until("the agent's socket", lambda: os.path.exists(sock))
        env = dict(os.environ, SSH_AUTH_SOCK=sock, DISPLAY="127.0.0.1:93")
        client = self.forward("-A", "-X", "-o", "XAuthLocation=/nonexistent", env=env)
        self.said_port(client)
        self.assertIsNotNone(client.wait_line(re.compile("X11 forwarding request failed")),
                             client.transcript())
        envs = forced_command_environ(self.relays)
        self.assertEqual(len(envs), 1, "one forced command runs")
        self.assertNotIn(b"SSH_AUTH_SOCK", envs[0])
        self.assertNotIn(b"DISPLAY", envs[0])

    def test_a_local_forward_is_refused(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            local_port = s.getsockname()[1]
        client = self.connect("-N", "-L", "%d:127.0.0.1:%d" % (local_port, self.echo.port))
        wait_until("the client's local forward", lambda: listening(local_port))
        with socket.create_connection(("127.0.0.1", local_port), timeout=20) as conn:
            conn.sendall(b"through the relay?")
            try:
                answer = conn.recv(100)
            except ConnectionResetError:  # how the client drops a refused forward's connection
                answer = b""
            self.assertEqual(answer, b"", "the local forward reached its target")
        self.assertIsNotNone(client.wait_line(re.compile("administratively prohibited")),
                             client.transcript())

    def test_relays_file_names_the_relays_keys_and_fails_without_one(self):
        with open(os.path.join(self.dir, "host_ed25519.pub")) as f:
            key = " ".join(f.read().split()[:2])
        made = subprocess.run([RELAYS_FILE, "127.0.0.1:%d" % self.port, "localhost:%d" % self.port],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("trust", made.stderr)
        lines = [line.split() for line in made.stdout.splitlines()
                 if line and not line.startswith("#")]
        self.assertEqual(lines, [["primary", "127.0.0.1:%d" % self.port, *key.split()],
                                 ["secondary", "localhost:%d" % self.port, *key.split()]])

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            nobody = s.getsockname()[1]
        failed = subprocess.run([RELAYS_FILE, "127.0.0.1:%d" % self.port, "127.0.0.1:%d" % nobody],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=60)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("127.0.0.1:%d gave no Ed25519 host key" % nobody, failed.stderr)
        self.assertEqual(failed.stdout, "", "a partial relays file was printed")

    def test_the_port_helper_answers_only_the_relays_own_sessions(self):
        sock = os.path.join(self.dir, "port-owner.sock")
        ask = ("import socket; s = socket.socket(socket.AF_UNIX); s.connect(%r); "
               "print(s.makefile().readline().strip())" % sock)
        cases = [
            # (who asks, the answer)
            ([], "ERR only the account tcp may ask"),
            (["runuser", "-u", "tcp", "--"], "ERR the caller is not a session of this relay"),
            (["runuser", "-u", "nobody", "--"], "PermissionError"),
        ]
        for prefix, said in cases:
            with self.subTest(prefix[2:3] or "root"):
                done = subprocess.run(prefix + ["/usr/bin/python3", "-c", ask],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, timeout=30)
                self.assertIn(said, done.stdout)

    def test_refused(self):
        cases = [
            # (what, ssh options, user, what the client says)
            ("a local forward", ["-W", "127.0.0.1:%d" % self.echo.port], "tcp",
             "administratively prohibited"),
            ("a remote forward to a Unix socket",
             ["-N", "-o", "ExitOnForwardFailure=yes", "-R",
              "%s/fwd.sock:127.0.0.1:%d" % (self.tmp.name, self.echo.port)], "tcp",
             "remote port forwarding failed"),
            ("another user", ["-N"], "root", "Permission denied"),
            ("another user", ["-N"], "relay", "Permission denied"),
        ]
        for what, options, user, said in cases:
            with self.subTest(what, user=user):
                client = self.connect(*options, user=user)
                self.assertNotEqual(client.finish(), 0, client.transcript())
                self.assertTrue(any(said in line for line in client.err), client.transcript())

    def test_other_key_types_and_login_methods_are_refused(self):
        cases = [
            # (what, key, ssh options)
            ("an RSA key", self.key + ".rsa", []),
            ("an ECDSA key", self.key + ".ecdsa", []),
            ("a password", self.key, ["-o", "PreferredAuthentications=password"]),
            ("keyboard-interactive", self.key,
             ["-o", "PreferredAuthentications=keyboard-interactive"]),
        ]
        for what, key, options in cases:
            with self.subTest(what):
                client = self.connect("-v", "-N", *options, key=key)
                self.assertNotEqual(client.finish(), 0, client.transcript())
                self.assertTrue(any("Permission denied (publickey)" in line
                                    for line in client.err), client.transcript())
                offered = {line for line in client.err if "Authentications that can" in line}
                self.assertTrue(offered and all(line.endswith("continue: publickey")
                                                for line in offered), client.transcript())

    def test_twenty_forwards_on_one_connection_hold_no_port(self):
        forwards = []
        for i in range(20):  # each to another target: the client drops repeated forwards
            forwards += ["-R", "0.0.0.0:0:127.0.0.%d:%d" % (i + 1, self.echo.port)]
        client = self.connect("-T", *forwards)
        self.assertNotEqual(client.finish(), 0, client.transcript())
        granted = [int(m.group(1)) for m in map(ALLOCATED.search, client.err) if m]
        self.assertGreater(len(granted), 1, "sshd granted fewer forwards than asked: nothing to "
                           "hold; " + client.transcript())
        self.assertFalse([line for line in client.out + client.err if ADDRESS.search(line)],
                         "the relay said an address to a connection with several forwards")
        for port in granted:
            wait_until("port %d to close" % port, lambda: not listening(port), 5)
        self.assertIn("more than one forward", self.log())

    def test_a_connection_without_its_session_loses_its_port(self):
        client = self.connect("-N", "-R", "0.0.0.0:0:127.0.0.1:%d" % self.echo.port)
        granted = client.wait_line(ALLOCATED)
        self.assertIsNotNone(granted, client.transcript())
        port = int(granted.group(1))
        # The grace (5 s by default) and a watch interval, with room for a loaded machine.
        wait_until("the port without a session to close", lambda: not listening(port), 10)
        self.assertNotEqual(client.finish(), 0, client.transcript())
        self.assertIn("without its session for 5 s", self.log())

    def test_the_port_of_a_client_that_vanished_is_freed(self):
        client = self.forward()
        port = self.said_port(client)
        # Stopped, the client keeps its TCP connection open but answers no keep-alive.
        client.proc.send_signal(signal.SIGSTOP)
        try:
            wait_until("the vanished client's port to close", lambda: not listening(port), 15)
            wait_until("its processes to end", lambda: not self.relays.connection_processes())
        finally:
            client.proc.send_signal(signal.SIGCONT)
        self.assertIn("Timeout, client not responding", self.log())

    def test_forwards_stay_on_loopback_when_the_relay_listens_only_there(self):
        client = self.forward()
        port = self.said_port(client)
        self.assertTrue(loopback_only(port), subprocess.run(
            ["ss", "-Hltn", "sport = :%d" % port], stdout=subprocess.PIPE, text=True).stdout)

    def test_bounds_per_source_and_in_all(self):
        port = self.relays.start("bounded", extra=["--per-source", "2", "--max-connections", "3"])

        def client(source):
            return self.forward("-b", source, port=port)

        def said(c):
            m = c.wait_line(ADDRESS)
            return int(m.group(1)) if m else None

        first, second = client("127.0.0.5"), client("127.0.0.5")
        held = [said(first), said(second)]
        self.assertTrue(all(held), first.transcript() + second.transcript())
        refused = client("127.0.0.5")
        self.assertNotEqual(refused.finish(), 0, refused.transcript())
        self.assertTrue(any("Permission denied" in line for line in refused.err),
                        refused.transcript())
        self.assertIn("127.0.0.5 holds 2 connections (--per-source)", self.log("bounded"))

        other = client("127.0.0.6")
        self.assertIsNotNone(said(other), "another source was not let in; " + other.transcript())
        over = client("127.0.0.7")
        self.assertNotEqual(over.finish(), 0, over.transcript())
        self.assertIn("the ceiling of 3 connections is reached", self.log("bounded"))
        for p in held:
            self.assertEqual(echo_through(p, b"still mine"), b"still mine")

        # Logins that come at once may all pass before the relay counts them; those past the
        # ceiling are ended before they hear an address.
        other.close()
        wait_until("room under the ceiling",
                   lambda: "below the ceiling of 3 connections again" in self.log("bounded"))
        burst = [client("127.0.0.8") for _ in range(4)]
        told = [p for p in map(said, burst) if p]
        self.assertEqual(len(told), 1, "not one of the burst was told an address: %s"
                         % [c.transcript() for c in burst])
        wait_until("the burst past the ceiling to end",
                   lambda: sum(c.proc.poll() is None for c in burst) == 1)
        self.assertEqual(echo_through(told[0], b"the one"), b"the one")

    def test_stop_ends_live_connections_and_remove_deletes_the_relay(self):
        port = self.relays.start("stopped")
        d = self.relays.dir("stopped")
        with open(os.path.join(d, "sshd.pid")) as f:
            listener = int(f.read())
        client = self.forward(port=port)
        public = self.said_port(client)
        self.assertTrue(own_relay.connection_processes([listener]))
        subprocess.run([own_relay.TESSAVO_RELAY, "stop", d], check=True, timeout=60)
        self.assertNotEqual(client.finish(), 0, client.transcript())
        self.assertFalse(listening(public))
        self.assertFalse(own_relay.connection_processes([listener]))
        self.assertFalse(os.path.exists("/proc/%d" % listener))
        self.assertTrue(os.path.exists(os.path.join(d, "host_ed25519")), "stop without --remove "
                        "lost the host key")
        subprocess.run([own_relay.TESSAVO_RELAY, "stop", d, "--remove"], check=True, timeout=60)
        self.assertFalse(os.path.exists(d))


if __name__ == "__main__":
    own_relay.skip_unless_sshd_can_run()
    unittest.main()
