"""Starts and stops relays with relay/tessavo-relay for the tests, one test at a time per machine.

The relays share the machine's account "tcp" and /run/sshd, so every test that starts one holds
an exclusive lock for its whole run (builds and stages that run the tests at once wait for each
other). `tessavo-relay stop --remove` must remove the account that the relays made: a run that
leaves it behind removes it and fails.
"""

import fcntl
import os
import pwd
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
TESSAVO_RELAY = os.path.join(SOURCE_DIR, "relay", "tessavo-relay")
SKIP = 77  # the tests' SKIP_RETURN_CODE


def skip_unless_sshd_can_run():
    reason = None
    if os.geteuid() != 0:
        reason = "needs root (sshd and the account tcp)"
    elif not os.access("/usr/sbin/sshd", os.X_OK):
        reason = "/usr/sbin/sshd is missing (scripts/bootstrap installs openssh-server)"
    if reason:
        print("SKIP: the relay cannot run here: " + reason)
        sys.exit(SKIP)


def account_exists():
    try:
        pwd.getpwnam("tcp")
        return True
    except KeyError:
        return False


def _status(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return None


def _children():
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (st := _status(int(entry))):
            children.setdefault(int(st["PPid"]), []).append((int(entry), st))
    return children


def connection_processes(listeners):
    """The live processes (name, pid) below the given sshd listeners: the connections' sshd
    processes and forced commands (zombies left out: a container's init may reap late)."""
    children = _children()
    found = []
    todo = list(listeners)
    while todo:
        for pid, st in children.get(todo.pop(), []):
            todo.append(pid)
            if not st["State"].startswith("Z"):
                found.append((st["Name"], pid))
    return found


def listening(port):
    """Whether a socket listens on port (read from the kernel's tables: a connection would be
    traffic on the relay's connection, which keeps a vanished client from timing out)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


class Relays:
    """Relays under /run/tessavo-test-relay.PID/NAME, stopped and removed on exit."""

    def __init__(self):
        self.lock = open("/run/tessavo-relay-tests.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.account_was_there = account_exists()
        self.base = "/run/tessavo-test-relay.%d" % os.getpid()
        os.mkdir(self.base, 0o755)
        self.dirs = []

    def start(self, name, port=0, public_host="127.0.0.1", listen=("127.0.0.1",), extra=()):
        """Starts a relay on the listen addresses (tessavo-relay's options in extra); its port."""
        d = os.path.join(self.base, name)
        cmd = [TESSAVO_RELAY, "start", d, "--port", str(port), "--public-host", public_host]
        for addr in listen:
            cmd += ["--listen", addr]
        out = subprocess.run(cmd + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("tessavo-relay start failed: " + out.stderr)
        self.dirs.append(d)
        return int(out.stdout.strip())

    def dir(self, name):
        return os.path.join(self.base, name)

    def listeners(self):
        pids = []
        for d in self.dirs:
            try:
                with open(os.path.join(d, "sshd.pid")) as f:
                    pids.append(int(f.read()))
            except FileNotFoundError:  # a relay that a test stopped itself
                pass
        return pids

    def connection_processes(self):
        """Processes of the relays' connections now running (see connection_processes)."""
        return connection_processes(self.listeners())

    def logs(self):
        """The relays' sshd logs, for a failure's message."""
        text = []
        for d in self.dirs:
            try:
                with open(os.path.join(d, "sshd.log"), errors="replace") as f:
                    text.append("--- %s/sshd.log\n%s" % (d, f.read()))
            except OSError:
                pass
        return "\n".join(text)

    def stop_all(self):
        for d in reversed(self.dirs):
            subprocess.run([TESSAVO_RELAY, "stop", d, "--remove"], timeout=60)
        self.dirs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        left = False
        try:
            self.stop_all()
            left = not self.account_was_there and account_exists()
            if left:
                subprocess.run(["userdel", "tcp"])
            os.rmdir(self.base)
        finally:
            self.lock.close()
        if left:
            raise AssertionError("tessavo-relay stop --remove left the account tcp it made")
        return False
