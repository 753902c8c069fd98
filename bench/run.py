#!/usr/bin/python3
"""Runs the same work through Tessavo's tunnel and through the tunnel a user would pick instead,
alternating, over several rounds, against one loopback sshd relay (relay/), with a direct
loopback connection as the limit; prints a Markdown report (medians, ratios, the tunnel
processes' own CPU time, machine load).

    bench/run.py [--rounds N] [--quick] [--out FILE]           native: OpenSSH's `ssh -N -R`
    bench/run.py --wine [--rounds N] [--quick] [--out FILE]    under Wine: PuTTY's plink.exe
    bench/run.py --rtts 0,20,50,200 [--only-link] [--json FILE] ...

--rtts adds a section in which the tunnels dial the relay through a link with those round trips
(bench/link_bench.py); --only-link runs that section alone.

Needs root (the relay's sshd and its account), the optimised build of the bench programs
(cmake --preset linux-release -B build/bench && cmake --build build/bench), and openssh-server
(scripts/bootstrap). --wine also needs the windows preset's build of the tunnel driver
(build/windows/bench/tessavo_bench_tunnel.exe), plink.exe (bench/build-plink) and puttygen
(Debian's putty-tools, installed here when missing). Everything it starts it stops again, by
process id.
"""

import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

import link_bench
from procs import log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAY = os.path.join(ROOT, "relay", "tessavo-relay")
COMMAND_TIMEOUT = 90  # seconds; a load command that takes longer counts as a hang
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PEERS = {False: ("openssh", "OpenSSH"), True: ("plink", "plink.exe")}
LINK_TITLES = {False: {"tessavo": "Tessavo", "openssh": "OpenSSH"},
               True: {"tessavo": "Tessavo .exe (Wine)", "plink": "plink.exe (Wine)"}}


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def cpu_seconds(pid):
    """User plus system CPU time of a whole process (all its threads, gone ones included)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # utime and stime are fields 14 and 15 of stat(5); fields[0] here is field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def free_port():
    """A loopback port free right now, for plink, which cannot ask the relay for any port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def proc_status(pid):
    """VmRSS, VmHWM (KiB) and Threads of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    kib = lambda k: int(fields[k].split()[0])
    return {"rss": kib("VmRSS"), "hwm": kib("VmHWM"), "threads": int(fields["Threads"])}


class Load:
    """The load tool: its local server and its clients."""

    def __init__(self, build):
        self.exe = os.path.join(build, "bench", "tessavo_bench_load")
        self.server = subprocess.Popen([self.exe, "serve", "0"], stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.server.stdout.readline())["listening"]

    def run(self, *args, stdin=None, timeout=COMMAND_TIMEOUT):
        """Runs one client; its JSON result, or {"error": ...}."""
        try:
            out = subprocess.run([self.exe, *map(str, args)], capture_output=True, text=True,
                                 timeout=timeout, input=stdin)
        except subprocess.TimeoutExpired:
            return {"error": "timed out", "hang": True}
        try:
            return json.loads(out.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"error": (out.stderr or out.stdout).strip()}

    def stop(self):
        self.server.terminate()
        self.server.wait()


class Tunnel:
    """One running tunnel to the local server: Tessavo's bench driver or OpenSSH's client. It
    dials the relay at `dial_port` when given (a link in front of the relay), else at its own."""

    def __init__(self, kind, relay_dir, relay_port, local_port, build, wine=None, dial_port=None):
        relay_port = dial_port or relay_port
        self.kind = kind
        self.proc = None
        self.port = None
        self.startup_ms = None
        self.wine = wine
        if kind == "direct":
            self.port = local_port
            return
        start = time.monotonic()
        if kind == "tessavo":
            host_key = os.path.join(relay_dir, "host_ed25519.pub")
            if wine:
                cmd = [WINE_RUN, wine["prefix"], wine["tunnel"], f"127.0.0.1:{relay_port}",
                       windows_path(host_key), str(local_port)]
            else:
                cmd = [os.path.join(build, "bench", "tessavo_bench_tunnel"),
                       f"127.0.0.1:{relay_port}", host_key, str(local_port)]
            # Under Wine the driver runs until its standard input ends.
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("tessavo tunnel: " + self.proc.stderr.read())
            self.port = int(json.loads(line)["published"].rsplit(":", 1)[1])
        elif kind == "plink":
            # plink 0.78 cannot ask for a port the relay picks ("-R 0:..." fails), so the
            # forward names a free one; its verbose log says when the relay has accepted it.
            fixed = free_port()
            cmd = [WINE_RUN, wine["prefix"], wine["plink"], "-ssh", "-batch", "-v", "-N",
                   "-P", str(relay_port), "-l", "tcp", "-i", windows_path(wine["ppk"]),
                   "-hostkey", wine["fingerprint"],
                   "-R", f"127.0.0.1:{fixed}:127.0.0.1:{local_port}", "127.0.0.1"]
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
            seen = []
            for line in self.proc.stderr:
                seen.append(line)
                if "port forwarding from" in line and "enabled" in line:
                    self.port = fixed
                    break
                if "refused" in line or "FATAL" in line.upper():
                    break
            if self.port is None:
                self.stop()
                raise RuntimeError("plink: no forward: " + "".join(seen[-10:]))
            # The rest of the verbose log is read and dropped, so plink never blocks on it.
            threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        else:
            cmd = ["ssh", "-F", "/dev/null", "-N", "-R", f"0:127.0.0.1:{local_port}",
                   "-p", str(relay_port), "-i", os.path.join(relay_dir, "client_ed25519"),
                   "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                   "-o", "UserKnownHostsFile=" + os.path.join(relay_dir, "known_hosts"),
                   "-o", "ExitOnForwardFailure=yes", "tcp@127.0.0.1"]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
            for line in self.proc.stderr:
                if line.startswith("Allocated port "):
                    self.port = int(line.split()[2])
                    break
            if self.port is None:
                raise RuntimeError("ssh: no forward allocated")
        self.startup_ms = (time.monotonic() - start) * 1000

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def stacks(self):
        """All threads' stacks of the tunnel process, for a hang."""
        if not self.proc:
            return ""
        try:
            out = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-ex",
                                  "thread apply all bt"], capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"no stacks: {e}"
        return out.stdout

    def stop(self):
        if self.proc and self.kind == "tessavo" and self.wine:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
                return
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Sampler(threading.Thread):
    """Peak thread count and RSS of a process, sampled every 20 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_threads, self.peak_rss, self.done = pid, 0, 0, threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(0.02):
            s = proc_status(self.pid)
            if s:
                self.peak_threads = max(self.peak_threads, s["threads"])
                self.peak_rss = max(self.peak_rss, s["rss"])

    def stop(self):
        self.done.set()
        self.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes, to try the bench out")
    ap.add_argument("--out", help="also write the report to this file")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--concurrent", type=int, help="default 1000, or 100 with --wine")
    ap.add_argument("--bulk-mib", type=int, help="MiB per transfer (default 256, --quick 32)")
    ap.add_argument("--pings", type=int, help="round trips per sample (default 5000, --quick 500)")
    ap.add_argument("--wine", action="store_true",
                    help="Tessavo's driver and plink.exe under Wine instead of native tunnels")
    ap.add_argument("--windows-build", default=os.path.join(ROOT, "build", "windows"))
    ap.add_argument("--plink", default=os.path.join(ROOT, "build", "plink", "plink.exe"))
    ap.add_argument("--rtts", type=lambda s: [int(x) for x in s.split(",")], default=[],
                    help="round trips (ms) of the link the tunnels dial the relay through")
    ap.add_argument("--only-link", action="store_true", help="only the round-trip section")
    ap.add_argument("--link-mib", type=int, help="MiB per transfer over the link (64, --quick 16)")
    ap.add_argument("--link-timeout", type=int, default=240,
                    help="seconds one transfer over the link may take")
    ap.add_argument("--cap-MBps", type=float, default=12.5, help="the capped link's rate")
    ap.add_argument("--cap-rtt", type=int, default=50, help="the capped link's round trip (ms)")
    ap.add_argument("--loaded-pings", type=int, help="round trips under load (100, --quick 30)")
    ap.add_argument("--json", help="write the round-trip section's figures here (bench/chart.py)")
    args = ap.parse_args()
    if args.only_link and not args.rtts:
        ap.error("--only-link needs --rtts")
    args.link_bytes = (args.link_mib or (16 if args.quick else 64)) << 20
    args.loaded_pings = args.loaded_pings or (30 if args.quick else 100)
    if args.concurrent is None:
        args.concurrent = 100 if args.wine else 1000
    peer, args.peer_title = PEERS[args.wine]

    bulk = (args.bulk_mib or (32 if args.quick else 256)) << 20
    pings = args.pings or (500 if args.quick else 5000)
    setups = 100 if args.quick else 300
    per_conn = 16 << 10 if args.quick else 64 << 10
    kinds = ["tessavo", peer]
    wine = None
    if args.wine:
        if not shutil.which("puttygen"):
            subprocess.run(["apt-get", "install", "-y", "-q", "putty-tools"], check=True,
                           stdout=subprocess.DEVNULL)
        wine = {"prefix": os.path.join(ROOT, "build", "wine-bench"), "plink": args.plink,
                "tunnel": os.path.join(args.windows_build, "bench", "tessavo_bench_tunnel.exe")}
        for path in (wine["plink"], wine["tunnel"]):
            if not os.path.exists(path):
                sys.exit(f"run.py: {path} is missing (bench/build-plink, windows preset build)")

    # 1,000 connections need more descriptors than the usual 1,024 in every process involved.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    relay_dir = f"/run/tessavo-bench-relay.{os.getpid()}"
    # The peers it is compared with (ssh -N, plink -N) hold their forward without a session,
    # which the relay allows a client only for a few seconds: here for the whole run.
    relay_port = int(subprocess.run([RELAY, "start", relay_dir, "--port", "0", "--public-host",
                                     "127.0.0.1", "--listen", "127.0.0.1", "--grace", "86400"],
                                    check=True, capture_output=True, text=True).stdout.strip())
    load = None
    results = {k: {} for k in kinds + ["direct"]}
    notes = []
    started = datetime.datetime.now()
    loads = [loadavg()]

    def record(kind, name, value):
        results[kind].setdefault(name, []).append(value)

    try:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        os.path.join(relay_dir, "client_ed25519")], check=True)
        with open(os.path.join(relay_dir, "host_ed25519.pub")) as f:
            key = " ".join(f.read().split()[:2])
        with open(os.path.join(relay_dir, "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{relay_port} {key}\n")
        if wine:
            wine["ppk"] = os.path.join(relay_dir, "client.ppk")
            subprocess.run(["puttygen", os.path.join(relay_dir, "client_ed25519"), "-O",
                            "private", "-o", wine["ppk"]], check=True)
            wine["fingerprint"] = subprocess.run(
                ["ssh-keygen", "-l", "-E", "sha256", "-f",
                 os.path.join(relay_dir, "host_ed25519.pub")],
                check=True, capture_output=True, text=True).stdout.split()[1]
            # One wineserver for the whole run, so start-up times do not include its own.
            env = dict(os.environ, WINEPREFIX=wine["prefix"], WINEDEBUG="-all")
            subprocess.run([WINE_RUN, wine["prefix"], "cmd", "/c", "exit"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wine["server"] = subprocess.Popen(["wineserver", "-p", "-f"], env=env)
        load = Load(args.build)

        def measure(kind, rnd):
            # A tunnel that fails to come up is noted and tried again, up to three times.
            tunnel = None
            for attempt in range(3):
                try:
                    tunnel = Tunnel(kind, relay_dir, relay_port, load.port, args.build, wine)
                    break
                except RuntimeError as e:
                    notes.append(f"round {rnd}, {kind}, start {attempt + 1}: "
                                 + " | ".join(str(e).split("\n")))
                    time.sleep(1)
            if tunnel is None:
                return
            try:
                if tunnel.startup_ms is not None:
                    record(kind, "startup_ms", tunnel.startup_ms)
                steps = [
                    ("down_MBps", ("bulk", "127.0.0.1", tunnel.port, "down", bulk), "MBps"),
                    ("up_MBps", ("bulk", "127.0.0.1", tunnel.port, "up", bulk), "MBps"),
                    ("rtt_p50_us", ("pingpong", "127.0.0.1", tunnel.port, pings, 200, 64), None),
                    ("setup_per_s", ("setup", "127.0.0.1", tunnel.port, setups), "per_second"),
                ]
                for name, cmd, field in steps:
                    cpu_before = cpu_seconds(tunnel.pid) if tunnel.pid else None
                    r = load.run(*cmd)
                    cpu_after = cpu_seconds(tunnel.pid) if tunnel.pid else None
                    if "error" in r:
                        notes.append(f"round {rnd}, {kind}, {cmd[0]}: {r['error']}")
                        if r.get("hang"):
                            stacks = tunnel.stacks()
                            path = os.path.join(ROOT, "build", f"bench-hang-{kind}-{rnd}.txt")
                            with open(path, "w") as f:
                                f.write(stacks)
                            notes.append(f"  stacks of the tunnel process: {path}")
                            return
                        continue
                    if cpu_before is not None and cpu_after is not None:
                        cpu = cpu_after - cpu_before
                        if name in ("down_MBps", "up_MBps"):
                            record(kind, f"cpu_s_per_GB_{name[:-5]}", cpu / (bulk / 1e9))
                        elif name == "rtt_p50_us":
                            record(kind, "cpu_us_per_rtt", cpu * 1e6 / (pings + 200))
                    if field:
                        record(kind, name, r[field])
                    else:
                        record(kind, "rtt_p50_us", r["p50_us"])
                        record(kind, "rtt_p99_us", r["p99_us"])
                    if name == "setup_per_s":
                        record(kind, "setup_p50_ms", r["p50_ms"])
            finally:
                tunnel.stop()

        conc = {}
        if not args.only_link:
            for rnd in range(1, args.rounds + 1):
                order = kinds if rnd % 2 else list(reversed(kinds))
                for kind in order + ["direct"]:
                    log(f"round {rnd}: {kind} (load {loadavg()})")
                    measure(kind, rnd)
            loads.append(loadavg())

            # Many connections at once, each checked, then held idle.
            for kind in kinds + ["direct"]:
                log(f"{args.concurrent} concurrent connections: {kind} (load {loadavg()})")
                tunnel = Tunnel(kind, relay_dir, relay_port, load.port, args.build, wine)
                try:
                    before = proc_status(tunnel.pid) if tunnel.pid else None
                    sampler = Sampler(tunnel.pid) if tunnel.pid else None
                    client = subprocess.Popen(
                        [load.exe, "concurrent", "127.0.0.1", str(tunnel.port),
                         str(args.concurrent), str(per_conn), "64"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
                    line = client.stdout.readline()
                    r = json.loads(line) if line else {"error": "no result"}
                    idle = proc_status(tunnel.pid) if tunnel.pid else None
                    client.stdin.write("\n")
                    client.stdin.close()
                    client.wait(timeout=COMMAND_TIMEOUT)
                    if sampler:
                        sampler.stop()
                    after = proc_status(tunnel.pid) if tunnel.pid else None
                    conc[kind] = {"result": r, "before": before, "idle": idle, "after": after,
                                  "peak_threads": sampler.peak_threads if sampler else None}
                finally:
                    tunnel.stop()
            loads.append(loadavg())

        link = None
        if args.rtts:
            def through(kind, port):
                return Tunnel(kind, relay_dir, relay_port, load.port, args.build, wine,
                              dial_port=port)
            link = link_bench.run(args, kinds, load, through, proc_status, relay_dir, relay_port,
                                  notes)
            loads.append(loadavg())
    finally:
        if load:
            load.stop()
        if wine and wine.get("server"):
            wine["server"].terminate()
            wine["server"].wait()
        subprocess.run([RELAY, "stop", relay_dir, "--remove"])

    report = render(args, results, conc, notes, started, loads, bulk, pings, setups, per_conn,
                    kinds, link)
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    if args.json and link:
        with open(args.json, "w") as f:
            json.dump(link_bench.figures(args, link, kinds, LINK_TITLES[args.wine], args.wine), f,
                      indent=1)


def median(values):
    return statistics.median(values) if values else float("nan")


def render(args, results, conc, notes, started, loads, bulk, pings, setups, per_conn, kinds,
           link=None):
    if args.only_link:
        out = [f"Run of {started:%Y-%m-%d %H:%M}, round trips only, {args.rounds} rounds; load "
               f"average (1 min) at start and end: {', '.join(loads)}."]
    else:
        out = render_loopback(args, results, conc, started, loads, bulk, pings, setups, per_conn,
                              kinds)
    if link:
        out.extend(link_bench.render(args, link, kinds, LINK_TITLES[args.wine]))
        out.append("")
        out.append("Every sample over the link (in round order):")
        out.append("")
        out.extend(link_bench.samples(link, kinds))
    if notes:
        out.append("")
        out.append("Problems seen:")
        out.extend(f"- {n}" for n in notes)
    out.append("")
    out.append(f"Machine: {platform.node()}, {os.cpu_count()} cores, kernel {platform.release()}.")
    return "\n".join(out) + "\n"


def render_loopback(args, results, conc, started, loads, bulk, pings, setups, per_conn, kinds):
    peer = kinds[1]
    rows = [
        ("Throughput local server to remote client (MB/s)", "down_MBps", True),
        ("Throughput remote client to local server (MB/s)", "up_MBps", True),
        ("64-byte round trip p50 (us)", "rtt_p50_us", False),
        ("64-byte round trip p99 (us)", "rtt_p99_us", False),
        ("Connection set-up rate (per s)", "setup_per_s", True),
        ("Connection set-up p50 (ms)", "setup_p50_ms", False),
        ("Start to public address (ms)", "startup_ms", False),
        ("Tunnel CPU per GB, local server to remote client (s)", "cpu_s_per_GB_down", False),
        ("Tunnel CPU per GB, remote client to local server (s)", "cpu_s_per_GB_up", False),
        ("Tunnel CPU per 64-byte round trip (us)", "cpu_us_per_rtt", False),
    ]
    no_direct = ("startup_ms", "cpu_s_per_GB_down", "cpu_s_per_GB_up", "cpu_us_per_rtt")
    out = []
    out.append(f"Run of {started:%Y-%m-%d %H:%M}, {args.rounds} rounds, alternating order; "
               f"load average (1 min) at start, after the rounds, at the end: "
               f"{', '.join(loads)}.")
    out.append(f"Sizes: bulk {bulk >> 20} MiB per transfer, {pings} round trips per sample, "
               f"{setups} connections per set-up sample, {args.concurrent} concurrent "
               f"connections of {per_conn >> 10} KiB each.")
    out.append("")
    where = " (both under Wine)" if args.wine else ""
    out.append(f"| Measure{where} | Tessavo | {args.peer_title} | Tessavo / {args.peer_title} "
               "| Direct loopback |")
    out.append("| --- | ---: | ---: | ---: | ---: |")
    for title, key, higher in rows:
        t, o, d = (median(results[k].get(key, [])) for k in ("tessavo", peer, "direct"))
        ratio = t / o if o else float("nan")
        prec = 2 if key.startswith("cpu_s") else 1
        out.append(f"| {title} | {t:.{prec}f} | {o:.{prec}f} | {ratio:.2f} | "
                   f"{'-' if key in no_direct else f'{d:.1f}'} |")
    # Added latency: what the tunnel adds to the direct round trip.
    d = median(results["direct"].get("rtt_p50_us", []))
    for q in ("p50", "p99"):
        dq = median(results["direct"].get(f"rtt_{q}_us", []))
        t = median(results["tessavo"].get(f"rtt_{q}_us", [])) - dq
        o = median(results[peer].get(f"rtt_{q}_us", [])) - dq
        out.append(f"| Added round trip {q} (us) | {t:.1f} | {o:.1f} | "
                   f"{t / o if o else float('nan'):.2f} | 0 |")
    out.append("")
    out.append("Every sample (in round order):")
    out.append("")
    for kind in ("tessavo", peer, "direct"):
        for key, values in results[kind].items():
            prec = 2 if key.startswith("cpu_s") else 1
            out.append(f"- {kind} {key}: {', '.join(f'{v:.{prec}f}' for v in values)}")
    out.append("")
    out.append(f"{args.concurrent} concurrent connections, each echoing {per_conn >> 10} KiB "
               "checked bytes, then held idle:")
    out.append("")
    out.append("| Tunnel | intact / failed / unfinished | seconds | threads before / peak / idle "
               "| RSS before / idle / peak (MiB) | RSS per idle connection (KiB) |")
    out.append("| --- | --- | ---: | --- | --- | ---: |")
    for kind, c in conc.items():
        r = c["result"]
        res = f"{r.get('ok')} / {r.get('failed')} / {r.get('unfinished')}" if "ok" in r else r
        if c["before"] and c["idle"]:
            b, i, a = c["before"], c["idle"], c["after"] or c["idle"]
            threads = f"{b['threads']} / {c['peak_threads']} / {i['threads']}"
            rss = f"{b['rss'] / 1024:.1f} / {i['rss'] / 1024:.1f} / {a['hwm'] / 1024:.1f}"
            per = f"{(i['rss'] - b['rss']) / args.concurrent:.0f}"
        else:
            threads = rss = per = "-"
        out.append(f"| {kind} | {res} | {r.get('seconds', '-')} | {threads} | {rss} | {per} |")
    return out


if __name__ == "__main__":
    main()
