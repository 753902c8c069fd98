#!/usr/bin/python3
"""Checks the delaying link (tessavo_bench_link) against the load tool's server, without a tunnel:
the round trip it adds, its speed uncapped at no delay (it must never be what limits a tunnel),
and the rate it holds when capped. An upload ends with the client's half-close and the server's
answer after it, so every bulk run also checks that ends pass through.

    bench/link_check.py [--build build/bench] [--rtt-ms 50] [--cap-MBps 12.5] [--mib 256]

Run it inside a network namespace of its own (unshare --net, lo up), like bench/run.py.
"""

import argparse
import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start(cmd):
    """A program that prints {"listening": PORT} first; it and its port."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())["listening"]


def stop(proc):
    proc.stdin.close()  # the link ends with its standard input
    proc.terminate()
    proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--cap-MBps", type=float, default=12.5)
    ap.add_argument("--mib", type=int, default=256, help="MiB per uncapped transfer")
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench")
    load_exe = os.path.join(bench, "tessavo_bench_load")
    link_exe = os.path.join(bench, "tessavo_bench_link")

    def load(*a):
        out = subprocess.run([load_exe, *map(str, a)], capture_output=True, text=True, timeout=120)
        return out.stdout.strip() or out.stderr.strip()

    server, server_port = start([load_exe, "serve", "0"])
    try:
        print("direct ping:", load("pingpong", "127.0.0.1", server_port, 200, 20, 64))
        cases = [("no delay", ["--rtt-ms", "0"], args.mib),
                 (f"{args.rtt_ms:g} ms", ["--rtt-ms", args.rtt_ms], args.mib),
                 (f"{args.rtt_ms:g} ms, {args.cap_MBps:g} MB/s",
                  ["--rtt-ms", args.rtt_ms, "--rate-MBps", args.cap_MBps],
                  max(1, int(args.cap_MBps * 4)))]
        for title, opts, mib in cases:
            link, port = start([link_exe, "0", "127.0.0.1", str(server_port), *map(str, opts)])
            try:
                pings = 200 if opts[1] == "0" else 10
                print(f"{title}: ping", load("pingpong", "127.0.0.1", port, pings, 2, 64))
                for way in ("up", "down"):
                    print(f"{title}: {way}", load("bulk", "127.0.0.1", port, way, mib << 20))
            finally:
                stop(link)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
