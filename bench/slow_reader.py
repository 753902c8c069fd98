#!/usr/bin/python3
"""Memory of a tunnel whose local server reads slower than the remote client sends: a local
server that reads 64 KiB every 10 ms (6.4 MB/s) while one remote client floods the public port
for 20 s. Prints the tunnel process's peak memory growth (its RSS sampled every 20 ms, the peak
less the RSS before the flood), for Tessavo's tunnel and for OpenSSH's `ssh -N -R`.

    bench/slow_reader.py [--seconds 20] [--build build/bench]

Needs what bench/run.py needs (root for the relay's sshd, the optimised bench build).
"""

import argparse
import os
import socket
import subprocess
import threading
import time

from run import RELAY, ROOT, Sampler, Tunnel, proc_status

PIECE = 64 * 1024
RATE = PIECE / 0.010  # 64 KiB every 10 ms: 6.4 MB/s


class SlowServer(threading.Thread):
    """Accepts connections on a loopback port and reads each one slowly until its end."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.read = 0
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        start = time.monotonic()
        got = 0
        with conn:
            while True:
                data = conn.recv(PIECE)
                if not data:
                    return
                got += len(data)
                self.read += len(data)
                # Paced by the clock, so that the rate holds however long each call takes.
                time.sleep(max(0.0, start + got / RATE - time.monotonic()))


def flood(port, seconds):
    """Sends as fast as the tunnel takes for the given time; bytes sent."""
    block = os.urandom(1 << 20)
    sent = 0
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.settimeout(1)
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                sent += conn.send(block)
            except socket.timeout:
                pass
    return sent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()

    relay_dir = f"/run/tessavo-bench-relay.{os.getpid()}"
    # The peers it is compared with (ssh -N, plink -N) hold their forward without a session,
    # which the relay allows a client only for a few seconds: here for the whole run.
    relay_port = int(subprocess.run([RELAY, "start", relay_dir, "--port", "0", "--public-host",
                                     "127.0.0.1", "--listen", "127.0.0.1", "--grace", "86400"],
                                    check=True, capture_output=True, text=True).stdout.strip())
    try:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        os.path.join(relay_dir, "client_ed25519")], check=True)
        with open(os.path.join(relay_dir, "host_ed25519.pub")) as f:
            key = " ".join(f.read().split()[:2])
        with open(os.path.join(relay_dir, "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{relay_port} {key}\n")
        print("| tunnel | flooded (MB) | read by the local server (MB) | RSS before (MiB) "
              "| peak growth (MiB) |")
        print("|---|---|---|---|---|")
        for kind in ("tessavo", "openssh"):
            server = SlowServer()
            tunnel = Tunnel(kind, relay_dir, relay_port, server.port, args.build)
            try:
                time.sleep(0.5)
                before = proc_status(tunnel.pid)["rss"]
                sampler = Sampler(tunnel.pid)
                sent = flood(tunnel.port, args.seconds)
                sampler.stop()
                print(f"| {kind} | {sent / 1e6:.0f} | {server.read / 1e6:.0f} | "
                      f"{before / 1024:.1f} | {(sampler.peak_rss - before) / 1024:.1f} |",
                      flush=True)
            finally:
                tunnel.stop()
                server.sock.close()
    finally:
        subprocess.run([RELAY, "stop", relay_dir, "--remove"])


if __name__ == "__main__":
    main()
