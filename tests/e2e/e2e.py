#!/usr/bin/python3
"""End-to-end tests of the real Tessavo.exe under Wine and Xvfb.

  e2e.py --exe Tessavo.exe --prefix DIR --shots DIR [--helper clipboard_helper.exe] CASE

Cases that need relays run under tests/relay/with-relay. Each case saves a screenshot of every
state it checks under --shots. Exit status 0 when the case passed.
"""

import argparse
import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import (ACCENT, BACKGROUND, ERROR, PRIMARY_RELAY_PORT, SECONDARY_RELAY_PORT,
                     SUCCESS, WARNING, App, Clipboard, Display, EchoServer, Failure,
                     RelayManager, View, Wine, check, run, wait_for)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Session:
    def __init__(self, args, name, dpi=96, relays=False, echo=False):
        self.args = args
        self.name = name
        self.view = View(dpi)
        self.stack = contextlib.ExitStack()
        self.display = Display()
        self.stack.callback(self.display.stop)
        self.wine = Wine(SOURCE_DIR, args.prefix, self.display.name)
        self.stack.callback(self.wine.wait_idle)
        self.wine.configure(dpi)
        self.clipboard = Clipboard(self.wine.env)
        self.relays = RelayManager() if relays else None
        if echo:
            self.echo = EchoServer()
            self.stack.callback(self.echo.stop)
        self.app = None

    def start_app(self, exe=None):
        # The pointer starts in the middle of the screen, where it may be over the button.
        run(["xdotool", "mousemove", "0", "0"], env=self.wine.env)
        self.app = App(self.wine, exe or self.args.exe)
        self.stack.callback(self.app.kill)
        window = self.app.find_window()
        # The first frame follows the showing at once; wait until it is on screen and the same
        # client area is found twice running (a frame still being put on screen can mislead).
        found = []

        def stable():
            found.append(self._try_locate(window))
            return len(found) > 1 and found[-1] is not None and found[-1] == found[-2]
        wait_for("the first frame", stable, 20)
        return window

    @staticmethod
    def _try_locate(window):
        try:
            return window.locate_client(BACKGROUND)
        except StopIteration:
            return None

    def put_clipboard(self, text):
        """Another Windows program copies text; waits until the X side serves it too."""
        run(self.wine.command(self.args.helper, "put", text), env=self.wine.env, timeout=60)
        wait_for("the clipboard to hold %r" % text, lambda: self.clipboard.read() == text, 10)

    def shot(self, state):
        self.app.window.save(os.path.join(self.args.shots, "%s-%s.png" % (self.name, state)))

    def pixel(self, point):
        return self.app.window.pixel(*point)

    def wait_pixel(self, what, point, colour, timeout):
        seen = []

        def probe():
            seen.append(self.pixel(point))
            return seen[-1] == colour
        try:
            wait_for("%s to show %s" % (what, colour), probe, timeout)
        except Failure as e:
            self.shot("failed")
            raise Failure("%s (last seen %s, client area at %s)"
                          % (e, seen[-1] if seen else None, self.app.window.client))

    def close_and_check(self):
        seconds, status = self.app.close()
        check(status == 0, "exit status %s after closing the window" % status)
        check(seconds <= 1.0, "the process took %.2f s to end after the close" % seconds)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stack.close()
        return False


def start_relays(session, primary_address=True, secondary_address=False):
    """Both test relays of the default relays file; only the ones asked say an address."""
    ids = []
    for port, key, says in ((PRIMARY_RELAY_PORT, "primary", primary_address),
                            (SECONDARY_RELAY_PORT, "secondary", secondary_address)):
        options = {"port": port, "hostKey": key,
                   "address": {"host": "127.0.0.1", "never": not says}}
        if says:
            # Long enough to see the connecting state first, short of the 25 s discovery bound.
            options["address"]["delayMs"] = session.args.address_delay_ms
        ids.append(start_relay(session, options))
    return ids


def start_relay(session, options):
    # The relays' ports are fixed by the default relays file and lie in the range the system
    # hands out for outgoing connections, so another program may hold one for a moment.
    deadline = time.monotonic() + 20
    while True:
        try:
            return session.relays.start(**options)
        except Failure as e:
            if "in use" not in str(e):
                raise
            if time.monotonic() > deadline:
                try:
                    holders = subprocess.run(["ss", "-tanp"], stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL).stdout.decode()
                except OSError:
                    holders = ""
                port = ":%d " % options["port"]
                raise Failure("%s; sockets on the port:\n%s" % (
                    e, "\n".join(line for line in holders.splitlines() if port in line)))
            time.sleep(0.5)


def published_address(session, relay_id):
    written = session.relays.wait(relay_id, "address-written", timeout_ms=60000)[0]["text"].strip()
    check(written.startswith("tcp://"), "unexpected address text %r" % written)
    return written[len("tcp://"):]


def wait_for_clipboard(session, what, text):
    seen = []

    def probe():
        seen.append(session.clipboard.read())
        return seen[-1] == text
    try:
        wait_for(what, probe, 10)
    except Failure as e:
        session.shot("clipboard-failed")
        raise Failure("%s (want %r, the clipboard held %r; the status dot is %s)" % (
            e, text, seen[-1], session.pixel(session.view.dot_centre)))


# --- cases -----------------------------------------------------------------------------------


def case_window(args, dpi):
    """Title, client size (and at 96 DPI the position), the connecting dot, the closing."""
    with Session(args, "window-%d" % dpi, dpi=dpi, relays=True) as s:
        # Relays that let the attempts in and never say an address: still connecting (two relays
        # that refuse would end the race at once).
        start_relays(s, primary_address=False)
        window = s.start_app()
        check(window.title() == "Tessavo", "title %r" % window.title())
        left, top, _, _ = window.geometry()
        _, _, width, height = window.client
        check((width, height) == (s.view.width, s.view.height),
              "client area %dx%d at %d DPI, want %dx%d" % (width, height, dpi, s.view.width,
                                                           s.view.height))
        check((left, top) == (180, 140), "the window is at %d,%d, not at 180,140" % (left, top))
        # No local server and no address yet: connecting, with the hint to start USB Redirector.
        s.wait_pixel("the status dot", s.view.dot_centre, ACCENT, 10)
        check(s.pixel(s.view.button_point) == ACCENT, "the copy button is not at rest")
        s.shot("connecting")
        s.close_and_check()


def case_online(args):
    """Connecting, then online; copy by click and by Ctrl+C; bytes through the public port."""
    with Session(args, "online", relays=True, echo=True) as s:
        primary, _ = start_relays(s)
        window = s.start_app()
        check(s.pixel(s.view.dot_centre) == ACCENT, "the dot did not start in the connecting "
              "colour (the relay said its address before the window showed?)")
        s.shot("connecting")
        address = published_address(s, primary)
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 20)
        s.shot("online")

        s.put_clipboard("something else")
        window.click(*s.view.button_point)
        window.move(*s.view.outside_point)
        s.wait_pixel("the copy button", s.view.button_point, SUCCESS, 5)
        s.shot("copied")
        wait_for_clipboard(s, "the click to copy the address", address)
        s.wait_pixel("the copy button", s.view.button_point, ACCENT, 5)
        s.shot("copy-returned")

        s.put_clipboard("something else")
        window.key("ctrl+c")
        wait_for_clipboard(s, "Ctrl+C to copy the address", address)
        check(s.pixel(s.view.dot_centre) == SUCCESS, "copying changed the status")

        host, _, port = address.rpartition(":")
        payload = os.urandom(256 * 1024)
        with socket.create_connection((host, int(port)), timeout=30) as conn:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            got = bytearray()
            while len(got) < len(payload):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
        check(bytes(got) == payload, "the public port gave back %d of %d bytes, or other bytes"
              % (len(got), len(payload)))
        s.close_and_check()


def case_iperf3(args):
    """iperf3 both ways through the public address. Each run ends only when the ends of its
    streams cross the tunnel: in reverse mode the local server sends, then closes, and the
    remote client waits for that end."""
    with Session(args, "iperf3", relays=True) as s:
        server = subprocess.Popen(["iperf3", "--server", "--bind", "127.0.0.1", "--port",
                                   "32038"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.stack.callback(server.wait)
        s.stack.callback(server.kill)
        wait_for("the iperf3 server", lambda: _listening("127.0.0.1", 32038), 10)
        primary, _ = start_relays(s)
        s.start_app()
        address = published_address(s, primary)
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 30)
        host, _, port = address.rpartition(":")
        for reverse in (False, True):
            what = "iperf3 -R" if reverse else "iperf3"
            cmd = ["iperf3", "--client", host, "--port", port, "--time", "2", "--json"]
            try:
                done = subprocess.run(cmd + (["--reverse"] if reverse else []),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            except subprocess.TimeoutExpired:
                raise Failure("%s did not end within 60 s" % what)
            check(done.returncode == 0, "%s failed: %s" % (what, done.stdout.decode()[-500:]))
            received = json.loads(done.stdout)["end"]["sum_received"]["bytes"]
            check(received > 0, "%s moved no bytes" % what)
            print("%s: %.1f MB/s" % (what, received / 2 / 1e6))
        s.close_and_check()


def _listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def case_local_down(args):
    """Published, but nothing listens on the local port: the warning colour."""
    with Session(args, "local-down", relays=True) as s:
        start_relays(s)
        s.start_app()
        s.wait_pixel("the status dot", s.view.dot_centre, WARNING, 30)
        s.shot("local-server-down")
        s.close_and_check()


def case_relays_fail(args):
    """No relay answers: the failure colour as soon as both attempts have ended, not at the
    30-second deadline."""
    with Session(args, "relays-fail") as s:
        started = time.monotonic()
        s.start_app()
        s.wait_pixel("the status dot", s.view.dot_centre, ERROR, 45)
        elapsed = time.monotonic() - started
        check(elapsed < 20, "the failure came after %.1f s" % elapsed)
        s.shot("failed")
        s.close_and_check()


def case_relay_drop(args):
    """The relay closes the published tunnel: the dot turns to the failure colour and the
    address is gone, so Ctrl+C copies nothing."""
    with Session(args, "relay-drop", relays=True, echo=True) as s:
        primary = start_relay(s, {"port": PRIMARY_RELAY_PORT, "hostKey": "primary",
                                  "address": {"host": "127.0.0.1",
                                              "delayMs": args.address_delay_ms},
                                  "closeAfterMs": 3000})
        start_relay(s, {"port": SECONDARY_RELAY_PORT, "hostKey": "secondary",
                        "address": {"never": True}})
        window = s.start_app()
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 30)
        s.shot("online")
        s.relays.wait(primary, "connection-closed", timeout_ms=60000)
        s.wait_pixel("the status dot", s.view.dot_centre, ERROR, 20)
        s.shot("lost")
        s.put_clipboard("something else")
        window.key("ctrl+c")
        window.click(*s.view.button_point)
        window.move(*s.view.outside_point)
        # Nothing may arrive; a copy would show within a moment, as in the online case.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            check(s.clipboard.read() == "something else", "a lost tunnel's address was copied")
            check(s.pixel(s.view.button_point) != SUCCESS, "the button said Copied")
            time.sleep(0.2)
        check(s.pixel(s.view.dot_centre) == ERROR, "the failure did not stay")
        s.close_and_check()


def case_clipboard_held(args):
    """Another program holds the clipboard open: the copy fails with the warning colour."""
    with Session(args, "clipboard-held", relays=True, echo=True) as s:
        start_relays(s)
        window = s.start_app()
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 30)
        holder = subprocess.Popen(s.wine.command(args.helper, "hold"), env=s.wine.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        s.stack.callback(lambda: holder.poll() is None and holder.kill())
        check(holder.stdout.readline().strip() == b"held", "the helper could not open the clipboard")
        window.click(*s.view.button_point)
        window.move(*s.view.outside_point)
        s.wait_pixel("the status dot", s.view.dot_centre, WARNING, 10)
        check(s.pixel(s.view.button_point) == ACCENT, "a failed copy showed the Copied feedback")
        s.shot("could-not-copy")
        # A passing message: the status from before returns by itself (the window's timer).
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 20)
        holder.stdin.close()
        check(holder.wait(timeout=30) == 0, "the helper failed to let the clipboard go")
        s.close_and_check()

def process_cpu_seconds(pid):
    """User and system CPU time of a process, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tessavo_pid(session, exe_name):
    """The Wine process that runs the program: the one of this prefix whose command line names
    the executable (the process started may be a loader that hands over to another)."""
    prefix = ("WINEPREFIX=" + session.wine.prefix).encode()

    def probe():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmdline = f.read()
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if exe_name.encode() in cmdline and prefix in environ and b"wine-run" not in cmdline:
                return int(entry)
        return None
    return wait_for("the Wine process of %s" % exe_name, probe, 10)


def echo_through(host, port, payload, deadline, opening):
    """One remote client: sends payload, reads it back; the open connection once every byte
    matched, else None. It holds `opening` (a semaphore) until its first bytes come back, that
    is until the program has taken its connection."""
    got = bytearray()
    with opening:
        conn = socket.create_connection((host, port),
                                        timeout=max(1.0, deadline - time.monotonic()))
        try:
            conn.sendall(payload)
            got += conn.recv(65536)
        except OSError:
            conn.close()
            return None
    try:
        while len(got) < len(payload):
            conn.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        if bytes(got) == payload:
            return conn
    except OSError:
        pass
    conn.close()
    return None


def case_many_clients(args):
    """Hundreds of remote clients at once, every byte checked; then all of them idle, and the
    program with them."""
    clients, size = 200, 64 * 1024
    with Session(args, "many-clients", relays=True, echo=True) as s:
        primary, _ = start_relays(s)
        s.start_app()
        host, _, port = published_address(s, primary).rpartition(":")
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 20)
        pid = tessavo_pid(s, os.path.basename(args.exe))

        payloads = [os.urandom(size) for _ in range(clients)]
        held = [None] * clients
        deadline = time.monotonic() + 30
        started = time.monotonic()
        cpu_at_start = process_cpu_seconds(pid)
        # All of them connect at once: a burst the program must take without refusing any.
        opening = threading.BoundedSemaphore(clients)

        def client(i):
            held[i] = echo_through(host, int(port), payloads[i], deadline, opening)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        s.stack.callback(lambda: [c.close() for c in held if c is not None])
        finished = sum(1 for c in held if c is not None)
        print("%d clients echoed %d KiB each in %.1f s, the program using %.2f s of CPU"
              % (finished, size // 1024, time.monotonic() - started,
                 process_cpu_seconds(pid) - cpu_at_start))
        if finished != clients:
            counts = {}
            for e in s.relays.events(primary):
                counts[e["event"]] = counts.get(e["event"], 0) + 1
            raise Failure("%d of %d remote clients got their %d bytes back within 30 s (relay "
                          "events: %s)" % (finished, clients, size, counts))

        # Every connection open and quiet: the program waits, it does not poll.
        idle = 3.0
        before = process_cpu_seconds(pid)
        time.sleep(idle)
        used = process_cpu_seconds(pid) - before
        print("CPU while %d connections idled for %.0f s: %.2f s" % (clients, idle, used))
        check(used < 0.1 * idle, "the program used %.2f s of CPU in %.0f s with every connection "
              "idle" % (used, idle))
        for c in held:
            c.close()
        s.close_and_check()


def case_planted_dll(args):
    """A netapi32.dll beside the program, with Wine told to prefer a DLL from the program's
    folder (as Windows does for any DLL that is no KnownDLL): it is never loaded, not even at
    the key generation, whose entropy gatherer asks for NETAPI32.DLL by bare name."""
    folder = tempfile.mkdtemp(prefix="tessavo-planted-")
    try:
        exe = shutil.copy(args.exe, folder)
        shutil.copy(args.planted_dll, os.path.join(folder, "netapi32.dll"))
        marker = os.path.join(folder, "planted-dll-ran")
        with Session(args, "planted-dll", relays=True, echo=True) as s:
            s.wine.env["WINEDLLOVERRIDES"] += ";netapi32=n,b"
            start_relays(s)
            s.start_app(exe)
            # Online: a key was generated and the relay connection stands.
            s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 30)
            s.close_and_check()
        check(not os.path.exists(marker), "the planted netapi32.dll beside the program ran")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


CASES = {
    "window-96": lambda a: case_window(a, 96),
    "window-120": lambda a: case_window(a, 120),
    "window-144": lambda a: case_window(a, 144),
    "online": case_online,
    "iperf3": case_iperf3,
    "local-down": case_local_down,
    "relays-fail": case_relays_fail,
    "clipboard-held": case_clipboard_held,
    "relay-drop": case_relay_drop,
    "many-clients": case_many_clients,
    "planted-dll": case_planted_dll,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--helper")
    parser.add_argument("--planted-dll")
    parser.add_argument("--address-delay-ms", type=int, default=8000)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    try:
        CASES[args.case](args)
    except Failure as e:
        print("FAIL %s: %s" % (args.case, e), file=sys.stderr)
        return 1
    print("ok %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
