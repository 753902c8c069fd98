"""Drives the real Tessavo.exe under Wine in an X server of its own (Xvfb): finds its window,
reads its pixels, clicks it, presses keys, reads the X clipboard, and closes it.

Everything started here is ended here, by process id.
"""

import json
import os
import socket
import socketserver
import subprocess
import threading
import time

# Colours of the window's palette, as (r, g, b).
BACKGROUND = (0x0F, 0x11, 0x17)
ACCENT = (0x3B, 0x82, 0xF6)
ACCENT_HOVER = (0x60, 0xA5, 0xFA)
SUCCESS = (0x22, 0xC5, 0x5E)
WARNING = (0xF5, 0x9E, 0x0B)
ERROR = (0xEF, 0x44, 0x44)
NAMES = {BACKGROUND: "background", ACCENT: "accent", ACCENT_HOVER: "accent hover",
         SUCCESS: "success", WARNING: "warning", ERROR: "error"}


def colour_name(colour):
    return NAMES.get(colour) or "#%02x%02x%02x" % colour

LOCAL_SERVICE_PORT = 32038
PRIMARY_RELAY_PORT = 42201
SECONDARY_RELAY_PORT = 42202


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def scale(length, dpi):
    return length * dpi // 96


def run(cmd, env=None, timeout=60, check_status=True, input_bytes=None):
    done = subprocess.run(cmd, env=env, timeout=timeout, input=input_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check_status and done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (cmd[0], done.returncode,
                                              done.stderr.decode(errors="replace")))
    return done.stdout


def wait_for(what, probe, timeout, interval=0.05):
    """Repeats probe until it returns a true value; the value, or a Failure after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Display:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        check(number, "Xvfb did not report a display")
        self.name = ":" + number

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Wine:
    """A Wine prefix of the build's own, reached through scripts/wine-run."""

    def __init__(self, source_dir, prefix, display):
        self.wine_run = os.path.join(source_dir, "scripts", "wine-run")
        self.prefix = prefix
        self.env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")

    def command(self, *args):
        return [self.wine_run, self.prefix] + list(args)

    def configure(self, dpi):
        """Sets the system DPI and lets Wine draw the window frames itself.

        Wine takes the system DPI from LogPixels (the user's value wins over the machine's).
        Without a window manager on the X server, Wine would wait two seconds for one at every
        window's destruction; unmanaged windows are drawn with Wine's own frame instead, the X
        window then holds the whole window, frame and caption included.
        """
        reg = ("Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n\"LogPixels\"=dword:%08x\r\n\r\n"
               "[HKEY_CURRENT_CONFIG\\Software\\Fonts]\r\n\"LogPixels\"=dword:%08x\r\n\r\n"
               "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n\"Managed\"=\"N\"\r\n"
               % (dpi, dpi))
        path = self.prefix + ".settings.reg"
        with open(path, "w", encoding="utf-16") as f:
            f.write(reg)
        run(self.command("regedit", "/S", "Z:" + path.replace("/", "\\")), env=self.env,
            timeout=120)

    def wait_idle(self):
        """Waits until every process of the prefix has ended and its server has gone."""
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)


class Window:
    """The program's window: an X window that holds the whole window, Wine's frame included."""

    def __init__(self, env, window_id):
        self.env = env
        self.id = window_id
        self.client = None  # (x, y, width, height) inside the X window

    def geometry(self):
        """(left, top, width, height) of the whole window on the screen."""
        out = run(["xwininfo", "-id", self.id], env=self.env).decode()
        values = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                values[key.strip()] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))

    def title(self):
        return run(["xdotool", "getwindowname", self.id], env=self.env).decode().strip()

    def image(self):
        return Image(run(["import", "-window", self.id, "-depth", "8", "ppm:-"], env=self.env))

    def locate_client(self, background):
        """Finds the client area by the background colour the view paints along all its edges
        (every element keeps a margin from them); Wine's frame has other colours."""
        img = self.image()
        mid_y = img.height // 2
        left = next(x for x in range(img.width) if img.pixel(x, mid_y) == background)
        right = next(x for x in reversed(range(img.width)) if img.pixel(x, mid_y) == background)
        top = next(y for y in range(img.height) if img.pixel(left + 1, y) == background)
        bottom = next(y for y in reversed(range(img.height)) if img.pixel(left + 1, y) == background)
        self.client = (left, top, right + 1 - left, bottom + 1 - top)
        return self.client

    def pixel(self, x, y):
        """The colour at a point of the client area."""
        return self.image().pixel(self.client[0] + x, self.client[1] + y)

    def save(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        run(["import", "-window", self.id, path], env=self.env)

    def _screen(self, x, y):
        left, top, _, _ = self.geometry()
        return str(left + self.client[0] + x), str(top + self.client[1] + y)

    def click(self, x, y):
        run(["xdotool", "mousemove", "--sync", *self._screen(x, y), "click", "1"], env=self.env)

    def move(self, x, y):
        run(["xdotool", "mousemove", "--sync", *self._screen(x, y)], env=self.env)

    def focus(self):
        run(["xdotool", "windowfocus", "--sync", self.id], env=self.env)

    def key(self, combo):
        self.focus()
        run(["xdotool", "key", "--clearmodifiers", combo], env=self.env)


class PixelWatch:
    """Every colour a few points of a window showed, read without pause by pixel_watch.py, with
    the time each one was first read (time.monotonic()).

    A passing colour (a message that stays a few seconds) is then found in the record however
    late the test looks for it, instead of having to be on screen at the moment of one look."""

    def __init__(self, window, points):
        self.points = list(points)
        index = {p: i for i, p in enumerate(self.points)}
        self.index = index
        left, top = window.client[0], window.client[1]
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pixel_watch.py")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", script, window.id]
            + ["%d,%d" % (left + x, top + y) for x, y in self.points],
            env=window.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.changes = [[] for _ in self.points]  # per point: [(time, colour)]
        self.gaps = []  # (time, seconds) when a round of readings came late
        self.covered = 0.0  # the record is complete up to this time
        self.gone = None
        self.ended = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for("the first reading of the watched pixels",
                 lambda: all(self.changes) or self.gone is not None or self.ended, 30)
        check(self.gone is None and not self.ended, "the window could not be read")

    def _read(self):
        try:
            for line in self.proc.stdout:
                fields = line.decode().split()
                with self.cond:
                    t = float(fields[0])
                    if fields[1] == "gap":
                        self.gaps.append((t, float(fields[2])))
                    elif fields[1] == "round":
                        self.covered = t
                    elif fields[1] == "gone":
                        self.gone = t
                    else:
                        c = fields[2]
                        colour = (int(c[0:2], 16), int(c[2:4], 16), int(c[4:6], 16))
                        self.changes[int(fields[1])].append((t, colour))
                    self.cond.notify_all()
        finally:
            with self.cond:
                self.ended = True
                self.cond.notify_all()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def sync(self):
        """Waits until the record is complete up to this moment: a round of readings that began
        after it has been recorded. A watch that stopped or fell behind is a failure, never an
        empty record that would let a check pass."""
        t = time.monotonic()
        self.wait("the pixel watch to read the window", lambda: self.covered > t or self.ended,
                  10)
        check(not self.ended and self.gone is None, "the pixel watch stopped")

    def latest(self, point):
        """The colour of the latest reading of the point."""
        with self.cond:
            return self.changes[self.index[point]][-1][1]

    def now(self, point):
        """The colour the point shows now."""
        self.sync()
        return self.latest(point)

    def since(self, point, start):
        """The colours the point showed from `start` on: the one it showed at `start`, then each
        change, as [(time, colour)]."""
        with self.cond:
            changes = self.changes[self.index[point]]
            before = [c for c in changes if c[0] <= start]
            return before[-1:] + [c for c in changes if c[0] > start]

    def first_seen(self, point, colour, start):
        """When the point first showed `colour` from `start` on, or None."""
        return next((t for t, c in self.since(point, start) if c == colour), None)

    def wait(self, what, predicate, timeout):
        """Waits until predicate() (called with the record locked) is true; its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
                self.cond.wait(min(left, 0.5))

    def longest_gap(self, start):
        with self.cond:
            return max([g for t, g in self.gaps if t > start], default=0.0)


class Image:
    """A binary PPM as xwd/import writes it."""

    def __init__(self, data):
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        check(fields[0] == b"P6", "not a binary PPM")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[pos + 1:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])


class App:
    """One run of Tessavo.exe."""

    def __init__(self, wine, exe, stderr=subprocess.DEVNULL):
        self.wine = wine
        self.proc = subprocess.Popen(wine.command(exe), env=wine.env,
                                     stdout=subprocess.DEVNULL, stderr=stderr)
        self.window = None

    def find_window(self, timeout=60):
        def probe():
            check(self.proc.poll() is None,
                  "Tessavo.exe ended (%s) before its window showed" % self.proc.returncode)
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessavo$"],
                                 env=self.wine.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.split()
            return out[0].decode() if out else None
        self.window = Window(self.wine.env, wait_for("the Tessavo window", probe, timeout))
        return self.window

    def close(self):
        """Closes the window as a user would (Alt+F4) and returns the seconds from the key press
        until the process had ended, and its exit status."""
        start = time.monotonic()
        self.window.key("alt+F4")
        status = self.proc.wait(timeout=30)
        return time.monotonic() - start, status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class View:
    """Where things are in the client area at a DPI (the program's own layout)."""

    def __init__(self, dpi):
        self.dpi = dpi
        s = lambda v: scale(v, dpi)  # noqa: E731
        self.width, self.height = s(440), s(260)
        m = s(24)
        d = s(7)
        self.dot_centre = (m + d // 2, s(62) + d // 2)
        # Inside the button, left of its centred label.
        self.button_point = (m + s(14), s(168) + s(22))
        self.outside_point = (m, s(10))


class EchoServer:
    """The local server on 127.0.0.1:32038: sends back every byte it gets, each read's bytes
    after `prefix`."""

    def __init__(self, prefix=b""):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                while True:
                    data = self.request.recv(65536)
                    if not data:
                        break
                    self.request.sendall(prefix + data)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True
            # Python's default backlog of 5 drops connections of a burst, and each dropped one
            # reaches the program's local dial a second later, when the client retries.
            request_queue_size = 256

        # The port lies in the range the system hands out for outgoing connections, so another
        # program may hold it for a moment.
        deadline = time.monotonic() + 20
        while True:
            try:
                self.server = Server(("127.0.0.1", LOCAL_SERVICE_PORT), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RelayManager:
    """A client of tests/relay/relay.py's control port (TESSAVO_TEST_RELAY, set by with-relay)."""

    def __init__(self):
        address = os.environ.get("TESSAVO_TEST_RELAY")
        check(address, "TESSAVO_TEST_RELAY is not set: run under tests/relay/with-relay")
        host, _, port = address.rpartition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        self.reader = self.sock.makefile("r")

    def call(self, **request):
        self.sock.sendall((json.dumps(request) + "\n").encode())
        answer = json.loads(self.reader.readline())
        check(answer.get("ok"), "relay manager: %s" % answer)
        return answer

    def start(self, **options):
        return self.call(cmd="start", options=options)["id"]

    def wait(self, relay_id, event, count=1, timeout_ms=60000):
        """The relay's events named `event`, once `count` of them were seen."""
        events = self.call(cmd="wait", id=relay_id, event=event, count=count,
                           timeoutMs=timeout_ms)["events"]
        return [e for e in events if e["event"] == event]

    def events(self, relay_id):
        return self.call(cmd="events", id=relay_id)["events"]


class Clipboard:
    """The X CLIPBOARD selection, which Wine keeps in step with the Windows clipboard."""

    def __init__(self, env):
        self.env = env

    def read(self):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"],
                              env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=10)
        return done.stdout.decode(errors="replace") if done.returncode == 0 else None
