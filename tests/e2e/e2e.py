#!/usr/bin/python3
"""End-to-end tests of the real Tessavo.exe under Wine and Xvfb.

  e2e.py --exe Tessavo.exe --prefix DIR --shots DIR [--helper clipboard_helper.exe]
         [--planted-dll netapi32.dll --control-loader load_netapi32.exe]
         [--missing-function-exe TessavoMissingFunction.exe] CASE

Cases that need relays run under tests/relay/with-relay. Each case saves a screenshot of every
state it checks under --shots (of a passing state, when it was still on screen for the shot).
Exit status 0 when the case passed.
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
                     PixelWatch, RelayManager, View, Wine, check, colour_name, run, wait_for)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# From the Alt+F4 key press to the end of the process. On two cores with a load average near 20
# it took up to about 1 s; the bound still fails a hang, and a close that waits for a relay
# (the dial's 12 s, the keep-alive's 15 s).
CLOSE_BOUND = 5.0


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
        self.watch = None

    def start_app(self, exe=None, stderr=subprocess.DEVNULL):
        # The pointer starts in the middle of the screen, where it may be over the button.
        run(["xdotool", "mousemove", "0", "0"], env=self.wine.env)
        self.app = App(self.wine, exe or self.args.exe, stderr=stderr)
        self.stack.callback(self.app.kill)
        window = self.app.find_window()
        # The first frame follows the showing at once; wait until it is on screen and the same
        # client area is found twice running (a frame still being put on screen can mislead).
        found = []

        def stable():
            found.append(self._try_locate(window))
            return len(found) > 1 and found[-1] is not None and found[-1] == found[-2]
        wait_for("the first frame", stable, 20)
        # From here on every colour the status dot and the copy button show is recorded.
        self.watch = PixelWatch(window, (self.view.dot_centre, self.view.button_point))
        self.stack.callback(self.watch.stop)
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
        self.app.window.save(self._shot_path(state))

    def _shot_path(self, state):
        return os.path.join(self.args.shots, "%s-%s.png" % (self.name, state))

    def shot_while(self, state, point, colour):
        """A screenshot of a passing state, kept only when the point showed `colour` all along
        (the state had not passed before the shot was taken)."""
        start = time.monotonic()
        self.shot(state)
        self.watch.sync()
        if any(c != colour for _, c in self.watch.since(point, start)):
            os.remove(self._shot_path(state))

    def pixel(self, point):
        if self.watch is not None and point in self.watch.index:
            return self.watch.now(point)
        return self.app.window.pixel(*point)

    def record(self, point, start):
        """What the point showed from `start` on, for a failure message."""
        shown = ", ".join("%s at %+.2f s" % (colour_name(c), t - start)
                          for t, c in self.watch.since(point, start))
        gap = self.watch.longest_gap(start)
        return "it showed %s%s" % (shown, "; readings paused up to %.2f s" % gap if gap else "")

    def _waited(self, what, point, start, predicate, timeout):
        try:
            return self.watch.wait(what, predicate, timeout)
        except Failure as e:
            self.shot("failed")
            raise Failure("%s (%s; client area at %s)"
                          % (e, self.record(point, start), self.app.window.client))

    def wait_pixel(self, what, point, colour, timeout):
        """Waits until the point shows `colour` (a state that stays)."""
        start = time.monotonic()
        self._waited("%s to show %s" % (what, colour_name(colour)), point, start,
                     lambda: self.watch.latest(point) == colour, timeout)

    def wait_seen(self, what, point, colour, start, timeout):
        """Waits until the point has shown `colour` at any moment from `start` on (a passing
        state, however short and however late this looks); the time it first showed it."""
        return self._waited("%s to show %s" % (what, colour_name(colour)), point, start,
                            lambda: self.watch.first_seen(point, colour, start), timeout)

    def check_only(self, what, point, colours, start, until=None):
        """The point showed something from `start` on (until `until`, or now), and only
        `colours`."""
        self.watch.sync()
        shown = set(c for t, c in self.watch.since(point, start) if until is None or t <= until)
        check(shown, "%s was never read (%s)" % (what, self.record(point, start)))
        check(shown <= set(colours), "%s showed %s (%s)" % (
            what, ", ".join(colour_name(c) for c in shown - set(colours)),
            self.record(point, start)))

    def check_never(self, what, point, colour, start):
        """The point has not shown `colour` at any moment from `start` until now."""
        self.watch.sync()
        check(self.watch.first_seen(point, colour, start) is None,
              "%s showed %s (%s)" % (what, colour_name(colour), self.record(point, start)))

    def close_and_check(self):
        seconds, status = self.app.close()
        print("the process ended %.2f s after the close" % seconds)
        check(status == 0, "exit status %s after closing the window" % status)
        check(seconds <= CLOSE_BOUND, "the process took %.2f s to end after the close"
              % seconds)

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
        shown = time.monotonic()
        s.shot_while("connecting", s.view.dot_centre, ACCENT)
        address = published_address(s, primary)
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 20)
        online = s.watch.first_seen(s.view.dot_centre, SUCCESS, shown)
        s.shot("online")
        # Of the two, the connecting colour came first (a relay that said its address before
        # the window showed would make this fail for the wrong reason: the relay's delay is
        # there to make that unlikely).
        s.check_only("before it was online, the status dot", s.view.dot_centre, (ACCENT,), 0,
                     until=online - 0.001)

        s.put_clipboard("something else")
        clicked = time.monotonic()
        window.click(*s.view.button_point)
        window.move(*s.view.outside_point)
        copied = s.wait_seen("the copy button", s.view.button_point, SUCCESS, clicked, 10)
        s.shot_while("copied", s.view.button_point, SUCCESS)
        wait_for_clipboard(s, "the click to copy the address", address)
        # The "Copied" feedback passes by itself.
        s.wait_seen("the copy button after Copied", s.view.button_point, ACCENT, copied, 10)
        s.shot("copy-returned")

        s.put_clipboard("something else")
        window.key("ctrl+c")
        wait_for_clipboard(s, "Ctrl+C to copy the address", address)
        s.check_only("since it was online, the status dot", s.view.dot_centre, (SUCCESS,), online)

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
        shown = time.monotonic()
        # Online for about three seconds, the relay's close then ends it.
        online = s.wait_seen("the status dot", s.view.dot_centre, SUCCESS, shown, 30)
        s.shot_while("online", s.view.dot_centre, SUCCESS)
        s.relays.wait(primary, "connection-closed", timeout_ms=60000)
        s.wait_pixel("the status dot", s.view.dot_centre, ERROR, 20)
        lost = s.watch.first_seen(s.view.dot_centre, ERROR, online)
        s.shot("lost")
        s.put_clipboard("something else")
        tried = time.monotonic()
        window.key("ctrl+c")
        window.click(*s.view.button_point)
        window.move(*s.view.outside_point)
        # Nothing may arrive; a copy would show within a moment, as in the online case.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            check(s.clipboard.read() == "something else", "a lost tunnel's address was copied")
            time.sleep(0.2)
        s.check_never("the copy of a lost address: the copy button", s.view.button_point,
                      SUCCESS, tried)
        s.check_only("once lost, the status dot", s.view.dot_centre, (ERROR,), lost)
        s.close_and_check()


def case_clipboard_held(args):
    """Another program holds the clipboard open: the copy fails with the warning colour."""
    with Session(args, "clipboard-held", relays=True, echo=True) as s:
        start_relays(s)
        window = s.start_app()
        s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 30)
        s.put_clipboard("something else")
        holder = subprocess.Popen(s.wine.command(args.helper, "hold"), env=s.wine.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        s.stack.callback(lambda: holder.poll() is None and holder.kill())
        check(holder.stdout.readline().strip() == b"held", "the helper could not open the clipboard")
        clicked = time.monotonic()
        window.click(*s.view.button_point)
        window.move(*s.view.outside_point)
        warned = s.wait_seen("the status dot", s.view.dot_centre, WARNING, clicked, 10)
        s.shot_while("could-not-copy", s.view.dot_centre, WARNING)
        # A passing message: the status from before returns by itself (the window's timer).
        s.wait_seen("the status dot after the warning", s.view.dot_centre, SUCCESS, warned, 20)
        s.check_never("a failed copy: the copy button", s.view.button_point, SUCCESS, clicked)
        check(s.pixel(s.view.button_point) == ACCENT, "the copy button is not at rest")
        holder.stdin.close()
        check(holder.wait(timeout=30) == 0, "the helper failed to let the clipboard go")
        wait_for_clipboard(s, "the user's text to stay on the clipboard", "something else")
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


def echo_through(host, port, payload, deadline, everyone_connected):
    """One remote client: connects, waits at `everyone_connected` (a barrier of all the clients)
    until every client has its connection, then sends payload and reads it back. The open
    connection once every byte matched, else None."""
    conn = None
    try:
        conn = socket.create_connection((host, port),
                                        timeout=max(1.0, deadline - time.monotonic()))
    except OSError:
        pass
    # A client whose connect failed still takes its place, so the others are not held up.
    try:
        everyone_connected.wait(timeout=max(0.1, deadline - time.monotonic()))
    except threading.BrokenBarrierError:
        pass
    if conn is None:
        return None
    got = bytearray()
    try:
        conn.sendall(payload)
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
    """200 remote clients connect to the public address at once (the relay opens a forwarded
    channel for each connection it takes, so the program is handed a burst of 200). Only once
    all 200 are open together does any client send: each sends 64 KiB, and every byte must come
    back within 30 s. Then all 200 connections stay open and quiet, and the program must use
    almost no CPU: it waits, it does not poll."""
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
        everyone_connected = threading.Barrier(clients)

        def client(i):
            held[i] = echo_through(host, int(port), payloads[i], deadline, everyone_connected)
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
        opened = sum(1 for e in s.relays.events(primary) if e["event"] == "forwarded-opened")
        if finished != clients or everyone_connected.broken:
            counts = {}
            for e in s.relays.events(primary):
                counts[e["event"]] = counts.get(e["event"], 0) + 1
            raise Failure("%d of %d remote clients got their %d bytes back within 30 s%s "
                          "(relay events: %s)" % (
                              finished, clients, size,
                              "" if not everyone_connected.broken else
                              ", and they were not all connected at once", counts))
        check(opened == clients, "the relay opened %d forwarded channels for %d clients"
              % (opened, clients))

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


def wine_loads(log_path):
    """The DLLs Wine's +loaddll channel reports as loaded, as lower-case Windows paths."""
    loaded = []
    with open(log_path, errors="replace") as f:
        for line in f:
            # 0024:trace:loaddll:build_module Loaded L"C:\\windows\\system32\\netapi32.dll" at ...
            if ":loaddll:" in line and " Loaded L\"" in line:
                path = line.split(' Loaded L"', 1)[1].split('"', 1)[0]
                loaded.append(path.replace("\\\\", "\\").lower())
    return loaded


def netapi32_loads(log_path):
    return [p for p in wine_loads(log_path) if p.endswith("\\netapi32.dll")]


def case_planted_dll(args):
    """A netapi32.dll beside the program, with Wine told to prefer a DLL from the program's
    folder (as Windows does for any DLL that is no KnownDLL): it is never loaded, not even at
    the key generation, whose entropy gatherer asks for NETAPI32.DLL by bare name.

    The control: a program in the same folder, under the same settings, that loads
    NETAPI32.DLL by bare name without restricting the DLL directories must load the planted
    one, so a quiet marker means the defence held, not that the plant could never have worked.
    Wine's +loaddll report of the program's run shows that it did load NETAPI32.DLL, the
    system's one."""
    folder = tempfile.mkdtemp(prefix="tessavo-planted-")
    try:
        exe = shutil.copy(args.exe, folder)
        control = shutil.copy(args.control_loader, folder)
        shutil.copy(args.planted_dll, os.path.join(folder, "netapi32.dll"))
        marker = os.path.join(folder, "planted-dll-ran")
        planted_path = ("z:" + os.path.join(folder, "netapi32.dll").replace("/", "\\")).lower()
        log = os.path.join(folder, "loaddll.log")
        with Session(args, "planted-dll", relays=True, echo=True) as s:
            s.wine.env["WINEDLLOVERRIDES"] += ";netapi32=n,b"
            s.wine.env["WINEDEBUG"] = "-all,+loaddll"

            with open(log, "w") as control_log:
                done = subprocess.run(s.wine.command(control), env=s.wine.env, timeout=120,
                                      stdout=subprocess.DEVNULL, stderr=control_log)
            check(done.returncode == 0, "the control could not load NETAPI32.DLL (status %d)"
                  % done.returncode)
            loaded = netapi32_loads(log)
            print("the control loaded %s" % loaded)
            check(os.path.exists(marker), "the control loaded %s, not the planted DLL: Wine did "
                  "not prefer the program's folder, so the case would prove nothing" % loaded)
            os.remove(marker)

            start_relays(s)
            with open(log, "w") as app_log:
                s.start_app(exe, stderr=app_log)
                # Online: a key was generated and the relay connection stands.
                s.wait_pixel("the status dot", s.view.dot_centre, SUCCESS, 30)
                s.close_and_check()
        check(not os.path.exists(marker), "the planted netapi32.dll beside the program ran")
        netapi32 = netapi32_loads(log)
        print("the program loaded %s" % netapi32)
        check(netapi32, "the program never loaded NETAPI32.DLL (its loads: %s)"
              % wine_loads(log))
        check(planted_path not in netapi32 and
              all(p.startswith("c:\\windows\\system32\\") for p in netapi32),
              "the program loaded %s, not the system's NETAPI32.DLL" % netapi32)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# The status the program ends with when a required Windows function is missing.
MISSING_FUNCTION_STATUS = 3


def ended(app, timeout):
    """Waits up to `timeout` s for the process to end; its status, or None if it runs on."""
    try:
        return app.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def case_missing_function(args):
    """A required Windows function missing (a test build of the program whose resolver finds no
    function of one name, as a Windows without it would): the process ends with its own
    non-zero status instead of calling a null address or hanging, whenever the function is first
    wanted: before anything else, on the window's thread once the window shows, and on the
    tunnel's thread while the window's thread waits for messages."""
    # The first thing the program does.
    with Session(args, "missing-early") as s:
        s.wine.env["TESSAVO_TEST_MISSING"] = "SetDefaultDllDirectories"
        app = App(s.wine, args.missing_function_exe)
        s.stack.callback(app.kill)
        status = ended(app, 60)
        print("without SetDefaultDllDirectories: status %s" % status)
        check(status is not None, "without SetDefaultDllDirectories the program still ran after "
              "60 s")
        check(status == MISSING_FUNCTION_STATUS, "without SetDefaultDllDirectories the program "
              "ended with status %s, not %d" % (status, MISSING_FUNCTION_STATUS))

    # On the window's thread: the first move of the pointer over the window.
    with Session(args, "missing-on-input") as s:
        s.wine.env["TESSAVO_TEST_MISSING"] = "TrackMouseEvent"
        window = s.start_app(args.missing_function_exe)
        check(s.app.proc.poll() is None, "the program ended before the pointer came")
        moved = time.monotonic()
        window.move(*s.view.button_point)
        status = ended(s.app, 60)
        seconds = time.monotonic() - moved
        print("without TrackMouseEvent: status %s %.2f s after the pointer came" % (status,
                                                                                    seconds))
        check(status is not None, "without TrackMouseEvent the program still ran 60 s after the "
              "pointer came over the window")
        check(status == MISSING_FUNCTION_STATUS, "without TrackMouseEvent the program ended with "
              "status %s, not %d" % (status, MISSING_FUNCTION_STATUS))
        check(seconds <= CLOSE_BOUND, "the process took %.2f s to end" % seconds)

    # On the tunnel's thread: the repaint it asks for at each change of the status, at the
    # latest when the address is published. Nothing else asks for one while no input comes.
    with Session(args, "missing-on-tunnel", relays=True) as s:
        s.wine.env["TESSAVO_TEST_MISSING"] = "InvalidateRect"
        primary, _ = start_relays(s)
        app = App(s.wine, args.missing_function_exe)
        s.stack.callback(app.kill)
        status = ended(app, 60)
        published = any(e["event"] == "address-written" for e in s.relays.events(primary))
        print("without InvalidateRect: status %s, %s" % (
            status, "after the address was published" if published else "before publication"))
        check(status is not None, "without InvalidateRect the program still ran after 60 s")
        check(status == MISSING_FUNCTION_STATUS, "without InvalidateRect the program ended with "
              "status %s, not %d" % (status, MISSING_FUNCTION_STATUS))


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
    "missing-function": case_missing_function,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--helper")
    parser.add_argument("--planted-dll")
    parser.add_argument("--control-loader")
    parser.add_argument("--missing-function-exe")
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
