#!/usr/bin/python3
"""Tessavo.exe against relays of relay/, end to end under Wine.

  own_relay.py --build BUILD_DIR --cmake CMAKE --prefix DIR --shots DIR

Starts two relays with relay/tessavo-relay on loopback, makes their relays file with
scripts/relays-file, builds Tessavo.exe with it (the build's TessavoOwnRelays target), and runs
it: it must come online, carry bytes unchanged through the public address it shows, and on the
window's close end its sessions, after which the relays free their ports. Needs root; exits 77
(skipped) where sshd cannot run.
"""

import argparse
import os
import re
import socket
import subprocess
import sys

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


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def run(args):
    with own_relay.Relays() as relays:
        try:
            check_with(args, relays)
        except (Failure, OSError) as e:
            raise Failure("%s\n%s" % (e, relays.logs()))


def check_with(args, relays):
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

        payload = os.urandom(256 * 1024)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            got = bytearray()
            while len(got) < len(payload) and (chunk := conn.recv(65536)):
                got += chunk
        check(bytes(got) == payload, "the public port gave back %d of %d bytes, or other "
              "bytes" % (len(got), len(payload)))

        s.close_and_check()
        wait_for("the relay to free the public port", lambda: not listening(port), 15)
        wait_for("both sessions to end on the relays",
                 lambda: not relays.connection_processes(), 15)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    own_relay.skip_unless_sshd_can_run()
    try:
        run(args)
    except Failure as e:
        print("FAIL own-relay: %s" % e, file=sys.stderr)
        return 1
    print("ok own-relay")
    return 0


if __name__ == "__main__":
    sys.exit(main())
