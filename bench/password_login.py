#!/usr/bin/python3
"""What the login method costs the data that follows. The tunnel driver logs in to the asyncssh
test relay (tests/relay/relay.py) with the empty password or with its Ed25519 key; on that
session the load tool then downloads (local server to remote client: the tunnel sends the data
packets) and, once the download has grown libssh's output buffer, runs small round trips (one
small packet out of the tunnel each). For each build and login method it prints, as medians of
the rounds, the tunnel process's CPU seconds per GB downloaded and MB/s, its CPU microseconds
per round trip and the round trip's p50; with --profile also the share of perf's samples in
memset during each stretch, where a secure buffer's wipes land.

    bench/password_login.py [--tunnel [LABEL=]PATH]... [--rounds 5] [--mib 128]
                            [--pings 4000] [--profile] [--load PATH]

Each --tunnel is a build of tessavo_bench_tunnel (default: build/bench's); several are measured
in the same run, alternating, so that a loaded machine weighs on them alike. CPU time is the
sum of the process's threads' run time from /proc/PID/task/*/schedstat (user plus system, in
nanoseconds; /proc/PID/stat's 10 ms ticks are too coarse for these stretches). No root needed
beyond what perf asks; run it in a network namespace of its own (the relay manager listens on
loopback):

    unshare --net bash -c 'ip link set lo up && bench/password_login.py ...'

Everything it starts it stops again, by process id.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

from procs import end_by_stdin
from run import COMMAND_TIMEOUT, ROOT, loadavg, log

RELAY_MANAGER = os.path.join(ROOT, "tests", "relay", "relay.py")
HOST_KEY = os.path.join(ROOT, "tests", "relay", "keys", "primary_host_ed25519.pub")
METHODS = ("password", "publickey")
PING_WARMUP = 200
PING_SIZE = 64


class RelayManager:
    """The test relay manager and one control connection to it."""

    def __init__(self):
        # It ends by itself when its standard input closes. Debian's python has asyncssh.
        self.proc = subprocess.Popen(["/usr/bin/python3", RELAY_MANAGER, "--watch-stdin", "0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the relay manager did not start")
        self.conn = socket.create_connection(("127.0.0.1", int(line)))
        self.replies = self.conn.makefile("r")

    def call(self, **command):
        self.conn.sendall((json.dumps(command) + "\n").encode())
        reply = json.loads(self.replies.readline())
        if not reply.get("ok"):
            raise RuntimeError(f"relay manager: {command['cmd']}: {reply}")
        return reply

    def stop(self):
        try:
            self.call(cmd="shutdown")
        except (OSError, ValueError, RuntimeError):
            pass
        self.conn.close()
        end_by_stdin(self.proc)


def login_methods(manager, relay_id):
    """The methods of the relay's successful logins, from its record of events."""
    events = manager.call(cmd="events", id=relay_id)["events"]
    methods, last = [], None
    for e in events:
        if e["event"] == "auth":
            last = e.get("method")
        elif e["event"] == "auth-success":
            methods.append(last)
    return methods


def thread_times(pid):
    """Nanoseconds on the CPU (user and system) of each live thread of a process."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except OSError:
            pass  # ended meanwhile
    return times


def settle(pid, quiet=0.2, limit=5.0):
    """Waits until no thread of the process has started or ended for a while: the start-up's
    helper threads end just after the address is published."""
    threads, since, start = set(thread_times(pid)), time.monotonic(), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() - start < limit:
        time.sleep(0.02)
        now = set(thread_times(pid))
        if now != threads:
            threads, since = now, time.monotonic()


class CpuMeter:
    """CPU time of a process over a stretch, to the nanosecond: /proc/PID/stat counts in 10 ms
    ticks, too coarse for a second of round trips. A thread that ends within the stretch would
    take its time with it, so that is reported."""

    def __init__(self, pid):
        self.pid = pid
        self.before = thread_times(pid)

    def seconds(self):
        after = thread_times(self.pid)
        gone = set(self.before) - set(after)
        if gone:
            raise RuntimeError(f"threads {sorted(gone)} ended during the measure")
        return sum(after[t] - self.before.get(t, 0) for t in after) / 1e9


class Profile:
    """perf's cpu-clock samples of a process over a stretch (the VM has no hardware counters),
    for the share of them in memset: where a secure buffer's wipes show up."""

    def __init__(self, pid, path):
        self.path = path
        self.proc = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000",
                                      "-p", str(pid), "-o", path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # perf needs a moment to attach

    def memset_share(self):
        """Percent of the samples in memset (explicit_bzero ends there too)."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        out = subprocess.run(["perf", "report", "-i", self.path, "--stdio", "--no-children",
                              "--sort", "sym"], capture_output=True, text=True).stdout
        os.unlink(self.path)
        share = 0.0
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[0].endswith("%") and (
                    "memset" in fields[-1] or "bzero" in fields[-1]):
                share += float(fields[0][:-1])
        return share


def run_load(load_exe, *args):
    """One client of the load tool: its JSON result; RuntimeError when it failed."""
    try:
        out = subprocess.run([load_exe, *map(str, args)], capture_output=True, text=True,
                             timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{args[0]} timed out")
    try:
        result = json.loads(out.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise RuntimeError(f"{args[0]}: " + (out.stderr or out.stdout).strip())
    if "error" in result:
        raise RuntimeError(f"{args[0]}: {result['error']}")
    return result


def measure(manager, tunnel_exe, load_exe, local_port, method, sizes, profile):
    """One login, one download, then round trips on the same session; a dict of figures."""
    relay = manager.call(cmd="start", options={"auth": method})
    tunnel = None
    try:
        tunnel = subprocess.Popen([tunnel_exe, f"127.0.0.1:{relay['port']}", HOST_KEY,
                                   str(local_port)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = tunnel.stdout.readline()
        if not line:
            raise RuntimeError("no tunnel: " + tunnel.stderr.read().strip())
        public_port = int(json.loads(line)["published"].rsplit(":", 1)[1])
        used = login_methods(manager, relay["id"])
        if used != [method]:
            raise RuntimeError(f"logged in with {used}, not {method}")
        settle(tunnel.pid)

        figures = {}
        perf_data = f"/tmp/password_login.{os.getpid()}.perf"
        prof = Profile(tunnel.pid, perf_data) if profile else None
        cpu = CpuMeter(tunnel.pid)
        down = run_load(load_exe, "bulk", "127.0.0.1", public_port, "down", sizes["bytes"])
        figures["cpu_s_per_GB"] = cpu.seconds() / (sizes["bytes"] / 1e9)
        figures["MBps"] = down["MBps"]
        if prof:
            figures["memset_pct_down"] = prof.memset_share()
        # The download has grown libssh's output buffer to 64 KiB; each small packet now shows
        # what a packet costs beyond its bytes.
        prof = Profile(tunnel.pid, perf_data) if profile else None
        cpu = CpuMeter(tunnel.pid)
        ping = run_load(load_exe, "pingpong", "127.0.0.1", public_port, sizes["pings"],
                        PING_WARMUP, PING_SIZE)
        figures["cpu_us_per_rtt"] = cpu.seconds() * 1e6 / (sizes["pings"] + PING_WARMUP)
        figures["rtt_p50_us"] = ping["p50_us"]
        if prof:
            figures["memset_pct_rtt"] = prof.memset_share()
        return figures
    finally:
        if tunnel:
            tunnel.terminate()
            try:
                tunnel.wait(timeout=10)
            except subprocess.TimeoutExpired:
                tunnel.kill()
                tunnel.wait()
        manager.call(cmd="stop", id=relay["id"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tunnel", action="append", metavar="[LABEL=]PATH",
                    help="a tessavo_bench_tunnel build (repeatable)")
    ap.add_argument("--load", default=os.path.join(ROOT, "build", "bench", "bench",
                                                   "tessavo_bench_load"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=128, help="MiB per download")
    ap.add_argument("--pings", type=int, default=4000, help="round trips per sample")
    ap.add_argument("--profile", action="store_true",
                    help="also the share of perf's samples in memset, each stretch (needs perf)")
    args = ap.parse_args()
    builds = []
    for given in args.tunnel or [os.path.join(ROOT, "build", "bench", "bench",
                                              "tessavo_bench_tunnel")]:
        label, _, path = given.rpartition("=")
        builds.append((label or os.path.basename(path), os.path.abspath(path)))
    for path in [p for _, p in builds] + [args.load]:
        if not os.access(path, os.X_OK):
            sys.exit(f"password_login.py: {path} is not an executable")
    sizes = {"bytes": args.mib << 20, "pings": args.pings}

    loads = [loadavg()]
    samples = {(b, m): [] for b, _ in builds for m in METHODS}
    notes = []
    manager = RelayManager()
    server = subprocess.Popen([args.load, "serve", "0"], stdout=subprocess.PIPE, text=True)
    try:
        local_port = json.loads(server.stdout.readline())["listening"]
        cases = [(b, p, m) for b, p in builds for m in METHODS]
        for rnd in range(1, args.rounds + 1):
            # Every other round in the reverse order, so no case always follows the same one.
            for label, path, method in cases if rnd % 2 else reversed(cases):
                log(f"round {rnd}: {label}, {method} (load {loadavg()})")
                try:
                    samples[(label, method)].append(
                        measure(manager, path, args.load, local_port, method, sizes,
                                args.profile))
                except RuntimeError as e:
                    notes.append(f"round {rnd}, {label}, {method}: {e}")
        loads.append(loadavg())
    finally:
        server.terminate()
        server.wait()
        manager.stop()
    print(render(args, samples, notes, loads))


def render(args, samples, notes, loads):
    columns = [("Tunnel CPU per GB down (s)", "cpu_s_per_GB", 3),
               ("Down (MB/s)", "MBps", 1),
               ("Tunnel CPU per round trip (us)", "cpu_us_per_rtt", 2),
               ("Round trip p50 (us)", "rtt_p50_us", 1)]
    if args.profile:
        columns += [("memset share down (%)", "memset_pct_down", 2),
                    ("memset share round trips (%)", "memset_pct_rtt", 2)]
    out = [f"{args.rounds} rounds; per sample one login, a {args.mib} MiB download (local "
           f"server to remote client), then {args.pings} round trips of {PING_SIZE} bytes "
           f"(after {PING_WARMUP} unmeasured) on the same session. Medians; load average "
           f"(1 min) at start and end: {', '.join(loads)}.", ""]
    out.append("| Build | Login | " + " | ".join(c[0] for c in columns) + " |")
    out.append("| --- | --- |" + " ---: |" * len(columns))
    for (label, method), values in samples.items():
        cells = [f"{statistics.median(v[key] for v in values):.{prec}f}" if values else "-"
                 for _, key, prec in columns]
        out.append(f"| {label} | {method} | " + " | ".join(cells) + " |")
    out += ["", "Every sample (in round order):", ""]
    for (label, method), values in samples.items():
        for _, key, prec in columns:
            out.append(f"- {label} {method} {key}: "
                       + ", ".join(f"{v[key]:.{prec}f}" for v in values))
    if notes:
        out += ["", "Problems seen:"] + [f"- {n}" for n in notes]
    return "\n".join(out)


if __name__ == "__main__":
    main()
