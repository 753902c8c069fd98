#!/usr/bin/python3
"""The demo's running part (started by scripts/demo beside the test relay manager).

Starts the two loopback relays of the default relays file, a local server on 127.0.0.1:32038
that answers what it receives, and Tessavo.exe under Wine; then plays the remote party.
"""

import argparse
import os
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from harness import (ACCENT, BACKGROUND, LOCAL_SERVICE_PORT, PRIMARY_RELAY_PORT,  # noqa: E402
                     SECONDARY_RELAY_PORT, SUCCESS, WARNING, App, Clipboard, Display, EchoServer,
                     Failure, RelayManager, View, Wine, wait_for)

EXE = os.path.join(SOURCE_DIR, "build", "windows", "Tessavo.exe")
MESSAGE = b"Hello from the remote party, through the Tessavo tunnel"


def say(text):
    print(text, flush=True)


def round_trip(address):
    host, _, port = address.rpartition(":")
    with socket.create_connection((host, int(port)), timeout=20) as conn:
        conn.sendall(MESSAGE)
        want = len(b"local server got: ") + len(MESSAGE)
        got = b""
        while len(got) < want:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = os.path.abspath(args.log)
    cleanup = []
    try:
        relays = RelayManager()
        for port, key in ((PRIMARY_RELAY_PORT, "primary"), (SECONDARY_RELAY_PORT, "secondary")):
            relays.start(port=port, hostKey=key, address={"host": "localhost"})
            say("relay on 127.0.0.1:%d (test host key %s)" % (port, key))

        try:
            # Stands in for USB Redirector and answers every message it receives.
            local = EchoServer(prefix=b"local server got: ")
        except OSError as e:
            raise Failure("cannot listen on 127.0.0.1:%d (%s); is USB Redirector or another "
                          "demo running?" % (LOCAL_SERVICE_PORT, e))
        cleanup.append(local.stop)
        say("local server on 127.0.0.1:%d (answers what it receives)" % LOCAL_SERVICE_PORT)

        if os.environ.get("DISPLAY") and not args.check:
            display = os.environ["DISPLAY"]
            say("showing the window on your display %s" % display)
        else:
            xvfb = Display()
            cleanup.append(xvfb.stop)
            display = xvfb.name
            say("showing the window on a virtual display %s (Xvfb)" % display)
        wine = Wine(SOURCE_DIR, os.path.join(log, "wineprefix"), display)
        cleanup.append(wine.wait_idle)
        say("preparing Wine (first run: about ten seconds)")
        wine.configure(96)
        app = App(wine, EXE)
        cleanup.append(app.kill)
        window = app.find_window()
        wait_for("the first frame", lambda: _locate(window), 30)
        say("Tessavo.exe is running")

        view = View(96)
        print("\n==> Waiting for the public address", flush=True)
        wait_for("the status to turn online", lambda: window.pixel(*view.dot_centre)
                 in (SUCCESS, WARNING), 40)
        # Take the address the way a user hands it on: Ctrl+C in the window.
        clipboard = Clipboard(wine.env)

        def copied():
            window.key("ctrl+c")
            text = clipboard.read()
            return text if text and ":" in text else None
        address = wait_for("the address on the clipboard", copied, 20)
        say("published address: %s" % address)
        # The window as the user sees it, once the button's "Copied" feedback has passed.
        wait_for("the copy button to return", lambda: window.pixel(*view.button_point) == ACCENT,
                 10)
        shot = os.path.join(log, "tessavo-window.png")
        window.save(shot)
        say("screenshot: %s" % shot)

        print("\n==> Acting as the remote party", flush=True)
        say("connecting to %s and sending: %s" % (address, MESSAGE.decode()))
        answer = round_trip(address)
        say("answer: %s" % answer.decode(errors="replace"))
        if answer != b"local server got: " + MESSAGE:
            raise Failure("the answer through the tunnel was not the local server's")
        say("\nThe round trip went through the tunnel.")

        if args.check:
            _, status = app.close()
            if status != 0:
                raise Failure("Tessavo.exe ended with status %s after its window closed" % status)
            say("window closed; Tessavo.exe ended with status 0")
            return 0
        say("\nEverything keeps running: try the window's copy button, or connect to %s "
            "yourself. Close the window or press Ctrl+C to stop." % address)
        stop = threading.Event()
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        while not stop.is_set() and app.proc.poll() is None:
            stop.wait(0.5)
        say("stopping")
        return 0
    except Failure as e:
        print("\nDEMO FAILED: %s\nLogs: %s" % (e, log), file=sys.stderr, flush=True)
        return 1
    finally:
        for undo in reversed(cleanup):
            try:
                undo()
            except Exception:  # noqa: BLE001 - stopping must go on
                pass


def _locate(window):
    try:
        return window.locate_client(BACKGROUND)
    except StopIteration:
        return None


if __name__ == "__main__":
    sys.exit(main())
