#!/usr/bin/python3
"""Tessavo.exe against relays of relay/, end to end under Wine.

  own_relay.py --build BUILD_DIR --cmake CMAKE --prefix DIR --shots DIR [--case CASE]

two-relays (the default): starts two relays with relay/tessavo-relay on loopback, makes their
relays file with scripts/relays-file, builds Tessavo.exe with it (the build's TessavoOwnRelays
target), and runs it: it must come online, carry bytes unchanged through the public address it
shows, and on the window's close end its sessions, after which the relays free their ports.

one-name: two relays with their own host keys stand behind one name for the primary role (a name
with two addresses, 127.0.0.2 and 127.0.0.3, in a private /etc/hosts), each telling its own
public host; the relays file lists both keys under that role, and the secondary role names an
address where nothing listens. Tessavo.exe must come online through whichever answers, and,
with that one stopped, through the other.

Needs root; exits 77 (skipped) where sshd cannot run.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration", "relay"))
import own_relay  # noqa: E402
from e2e import Session  # noqa: E402
from harness import SUCCESS, Failure, check, wait_for  # noqa: E402


def build(args, relays_file_text):
    out_dir = os.path.join(args.build, "own-relays")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "relays.conf"), "w") as f:
        f.write(relays_file_text)
    done = subprocess.run([args.cmake, "--build", args.build, "--target", "TessavoOwnRelays"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=500)
    check(done.returncode == 0, "building Tessavo.exe with the relays file failed:\n" + done.stdout)
    return os.path.join(out_dir, "Tessavo.exe")


listening = own_relay.listening


def run(args):
    with own_relay.Relays() as relays:
        try:
            CASES[args.case](args, relays)
        except (Failure, OSError) as e:
            raise Failure("%s\n%s" % (e, relays.logs()))


def echo_through(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        got = bytearray()
        while len(got) < len(payload) and (chunk := conn.recv(65536)):
            got += chunk
    check(bytes(got) == payload, "the public port gave back %d of %d bytes, or other "
          "bytes" % (len(got), len(payload)))


NAME = "relays.tessavo.test"
BEHIND_NAME = ("127.0.0.2", "127.0.0.3")


def private_hosts():
    """Runs this script again in a mount namespace of its own, where /etc/hosts also gives NAME
    both addresses: the machine's /etc/hosts is never changed. Returns in the inner run only."""
    if os.environ.get("TESSAVO_PRIVATE_HOSTS") == NAME:
        return
    done = subprocess.run(["unshare", "--mount", "--propagation", "private",
                           sys.executable] + sys.argv,
                          env=dict(os.environ, TESSAVO_PRIVATE_HOSTS=NAME))
    sys.exit(done.returncode)


def bind_hosts():
    with open("/etc/hosts") as f:
        hosts = f.read()
    made = tempfile.NamedTemporaryFile("w", prefix="tessavo-hosts.", delete=False)
    made.write(hosts.rstrip("\n") + "\n" + "".join("%s %s\n" % (a, NAME) for a in BEHIND_NAME))
    made.close()
    os.chmod(made.name, 0o644)
    subprocess.run(["mount", "--bind", made.name, "/etc/hosts"], check=True)
    os.unlink(made.name)  # the mount keeps it
    found = sorted({ai[4][0] for ai in socket.getaddrinfo(NAME, 443, type=socket.SOCK_STREAM)})
    check(found == list(BEHIND_NAME), "the resolver gives %s for %s, not both addresses"
          % (found, NAME))


def served_by(relays, names):
    """The names of the relays that have a forced command running now."""
    busy = []
    for name in names:
        try:
            with open(os.path.join(relays.dir(name), "sshd.pid")) as f:
                listener = int(f.read())
        except FileNotFoundError:  # stopped
            continue
        if any(n == "tail" for n, _ in own_relay.connection_processes([listener])):
            busy.append(name)
    return busy


def check_one_name(args, relays):
    bind_hosts()
    with socket.socket() as s:
        s.bind((BEHIND_NAME[0], 0))
        port = s.getsockname()[1]
    names = ("first", "second")
    keys = []
    for name, addr in zip(names, BEHIND_NAME):
        # Each relay tells its own address; on loopback its forwards listen on 127.0.0.1.
        relays.start(name, port=port, public_host=addr, listen=(addr,))
        with open(os.path.join(relays.dir(name), "host_ed25519.pub")) as f:
            keys.append(" ".join(f.read().split()[:2]))
    check(keys[0] != keys[1], "the two relays have the same host key")
    text = "".join("primary %s:%d %s\n" % (NAME, port, key) for key in keys)
    text += "secondary 127.0.0.4:%d %s\n" % (port, keys[0])  # nothing listens there
    args.exe = build(args, text)

    with Session(args, "own-relay-one-name", echo=True) as s:
        answered = []
        for phase in ("both up", "the first to answer stopped"):
            window = s.start_app()
            s.wait_pixel("the status dot (%s)" % phase, s.view.dot_centre, SUCCESS, 40)
            window.key("ctrl+c")
            m = wait_for("the address on the clipboard",
                         lambda: re.fullmatch(r"(127\.0\.0\.[23]):(\d+)",
                                              s.clipboard.read() or ""), 10)
            host, public = m.group(1), int(m.group(2))
            name = names[BEHIND_NAME.index(host)]
            try:
                wait_for("the session on the relay that the address names",
                         lambda: served_by(relays, names) == [name], 10)
            except Failure:
                raise Failure("the address names %s, but the sessions run on %s"
                              % (name, served_by(relays, names)))
            echo_through(public, os.urandom(64 * 1024))
            answered.append(name)
            s.close_and_check()
            wait_for("the relays to free the public port", lambda: not listening(public), 15)
            if len(answered) == 1:
                subprocess.run([own_relay.TESSAVO_RELAY, "stop", relays.dir(name)], check=True,
                               timeout=60)
        check(answered[0] != answered[1], "the same relay answered with the other one stopped")


def check_two_relays(args, relays):
    ports = [relays.start(name) for name in ("primary", "secondary")]
    made = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "relays-file")] +
                          ["127.0.0.1:%d" % p for p in ports],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    check(made.returncode == 0, "scripts/relays-file failed: " + made.stderr)
    args.exe = build(args, made.stdout)

    with Session(args, "own-relay", echo=True) as s:
        window = s.start_app()
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 40)
        s.shot("online")
        window.key("ctrl+c")
        address = wait_for("the address on the clipboard",
                           lambda: re.fullmatch(r"127\.0\.0\.1:(\d+)", s.clipboard.read() or ""),
                           10).group(0)
        port = int(address.rpartition(":")[2])
        check(port not in ports, "the address names a relay's own port")
        held = subprocess.run(["ss", "-Hltnp", "sport = :%d" % port], stdout=subprocess.PIPE,
                              text=True).stdout
        check('"sshd"' in held, "no relay listens on the published port %d: %r" % (port, held))

        echo_through(port, os.urandom(256 * 1024))

        s.close_and_check()
        wait_for("the relay to free the public port", lambda: not listening(port), 15)
        wait_for("both sessions to end on the relays",
                 lambda: not relays.connection_processes(), 15)


CASES = {"two-relays": check_two_relays, "one-name": check_one_name}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--case", choices=sorted(CASES), default="two-relays")
    args = parser.parse_args()
    own_relay.skip_unless_sshd_can_run()
    if args.case == "one-name":
        private_hosts()
    try:
        run(args)
    except Failure as e:
        print("FAIL own-relay %s: %s" % (args.case, e), file=sys.stderr)
        return 1
    print("ok own-relay " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
