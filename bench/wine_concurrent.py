#!/usr/bin/python3
"""The concurrent-connections run of bench/run.py with Tessavo's tunnel as a Windows program
under Wine: 1,000 connections at once through the Windows build of the tunnel driver, each
echoing 64 KiB through the load tool's local server, every byte checked, then all held idle.
Prints one JSON line per round: the load tool's result and the tunnel process's CPU seconds
while transferring and while idle.

    bench/wine_concurrent.py [--rounds N] [--concurrent N]

Needs root (the relay's sshd), the native bench build (build/bench, see bench/run.py) for the
load tool, and the windows preset's build (build/windows/bench/tessavo_bench_tunnel.exe).
Everything it starts it stops again, by process id.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import end_by_stdin  # noqa: E402
from run import RELAY, ROOT, Load, log, loadavg  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wine_pid(exe, prefix):
    """The process that runs exe in this prefix (the wine launcher may hand over to another)."""
    want = ("WINEPREFIX=" + prefix).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(exe).encode() in cmdline and want in environ \
                and b"wine-run" not in cmdline:
            return int(entry)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--concurrent", type=int, default=1000)
    ap.add_argument("--bytes", type=int, default=64 << 10)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--windows-build", default=os.path.join(ROOT, "build", "windows"))
    ap.add_argument("--idle", type=float, default=3.0)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    exe = os.path.join(args.windows_build, "bench", "tessavo_bench_tunnel.exe")
    prefix = os.path.join(args.windows_build, "bench-wineprefix")
    relay_dir = f"/run/tessavo-bench-relay.{os.getpid()}"
    # The peers it is compared with (ssh -N, plink -N) hold their forward without a session,
    # which the relay allows a client only for a few seconds: here for the whole run.
    relay_port = int(subprocess.run([RELAY, "start", relay_dir, "--port", "0", "--public-host",
                                     "127.0.0.1", "--listen", "127.0.0.1", "--grace", "86400"],
                                    check=True, capture_output=True, text=True).stdout.strip())
    load = None
    try:
        load = Load(args.build)
        for rnd in range(1, args.rounds + 1):
            env = dict(os.environ, WINEPREFIX=prefix)
            tunnel = subprocess.Popen(
                [os.path.join(ROOT, "scripts", "wine-run"), prefix, exe,
                 f"127.0.0.1:{relay_port}", os.path.join(relay_dir, "host_ed25519.pub"),
                 str(load.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                env=env)
            try:
                line = tunnel.stdout.readline()
                if not line:
                    raise RuntimeError("the tunnel under Wine printed nothing")
                port = int(json.loads(line)["published"].rsplit(":", 1)[1])
                pid = wine_pid(exe, prefix)
                log(f"round {rnd}: {args.concurrent} connections (load {loadavg()})")
                start_cpu = cpu_seconds(pid)
                client = subprocess.Popen(
                    [load.exe, "concurrent", "127.0.0.1", str(port), str(args.concurrent),
                     str(args.bytes), "64"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    text=True)
                out = client.stdout.readline()
                result = json.loads(out) if out else {"error": "no result"}
                busy_cpu = cpu_seconds(pid) - start_cpu
                idle_start = cpu_seconds(pid)
                time.sleep(args.idle)
                idle_cpu = cpu_seconds(pid) - idle_start
                client.stdin.write("\n")
                client.stdin.close()
                client.wait(timeout=120)
                print(json.dumps({"round": rnd, "load": loadavg(), "result": result,
                                  "tunnel_cpu_s": round(busy_cpu, 2),
                                  "idle_cpu_s": round(idle_cpu, 3), "idle_s": args.idle}),
                      flush=True)
            finally:
                end_by_stdin(tunnel, timeout=30)
    finally:
        if load:
            load.stop()
        subprocess.run([RELAY, "stop", relay_dir, "--remove"])


if __name__ == "__main__":
    main()
