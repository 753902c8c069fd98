#!/usr/bin/python3
"""How much one relay of relay/ holds: processes and memory per connected client, how fast it
takes new ones, whether every client's port echoes, and what happens past its ceiling.

    unshare --net bash -c 'ip link set lo up && /usr/bin/python3 bench/relay_capacity.py \\
        --clients 1000 --ceiling 1000'

Needs root (it starts a relay with relay/tessavo-relay under /run). The clients are asyncssh
connections in this one process, each doing what Tessavo does: log in as tcp with an Ed25519 key,
ask for a port-0 forward to a local echo server, open a session and read the address it prints
(without a pseudo-terminal, which the relay refuses and Tessavo goes on without). The relay's per-source bound is raised to the client
count, since all clients come from 127.0.0.1.
"""

import argparse
import asyncio
import os
import re
import subprocess
import sys
import time

import asyncssh

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration", "relay"))
import own_relay  # noqa: E402

ADDRESS = re.compile(rb"tcp://127\.0\.0\.1:(\d+)")


class Client:
    def __init__(self):
        self.conn = None
        self.port = None
        self.process = None


async def connect(relay_port, key, echo_port, timeout=60):
    """One Tessavo-like client; its Client, or the exception that stopped it."""
    c = Client()
    try:
        c.conn = await asyncio.wait_for(asyncssh.connect(
            "127.0.0.1", relay_port, username="tcp", client_keys=[key], known_hosts=None,
            agent_path=None, preferred_auth="publickey", keepalive_interval=0), timeout)
        listener = await c.conn.forward_remote_port("", 0, "127.0.0.1", echo_port)
        c.process = await c.conn.create_process(encoding=None)
        seen = b""
        while not (m := ADDRESS.search(seen)):
            chunk = await asyncio.wait_for(c.process.stdout.read(256), timeout)
            if not chunk:
                raise RuntimeError("the session ended without an address: %r" % seen)
            seen += chunk
        c.port = int(m.group(1))
        if c.port != listener.get_port():
            raise RuntimeError("said %d, granted %d" % (c.port, listener.get_port()))
        return c
    except Exception as e:  # noqa: BLE001 - a refused client is a result here
        if c.conn:
            c.conn.close()
        return e


async def echo_server():
    async def handle(reader, writer):
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.close()

    return await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)


async def echo_through(port, payload=b"x" * 1024):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(payload)
    await writer.drain()
    got = await reader.readexactly(len(payload))
    writer.close()
    return got == payload


def processes_below(listener):
    return own_relay.connection_processes([listener])


def memory(pids):
    """Sum of (PSS, RSS) in KiB of the given processes."""
    pss = rss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


async def bench(args, relays):
    relay_port = relays.start("bench", extra=["--per-source", str(args.clients + args.extra),
                                              "--max-connections", str(args.ceiling)])
    d = relays.dir("bench")
    with open(os.path.join(d, "sshd.pid")) as f:
        listener = int(f.read())
    with open(os.path.join(d, "port-owner.pid")) as f:
        helper = int(f.read())
    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await echo_server()
    echo_port = server.sockets[0].getsockname()[1]
    print("load before: %s" % loadavg())

    base_pss, base_rss = memory([listener])
    available = mem_available()
    gate = asyncio.Semaphore(args.parallel)

    async def one():
        async with gate:
            return await connect(relay_port, key, echo_port)

    started = time.monotonic()
    clients = await asyncio.gather(*(one() for _ in range(args.clients)))
    took = time.monotonic() - started
    up = [c for c in clients if isinstance(c, Client)]
    failed = [c for c in clients if not isinstance(c, Client)]
    print("connected %d of %d in %.1f s: %.1f clients/s (%d at a time)"
          % (len(up), args.clients, took, len(up) / took, args.parallel))
    for e in failed[:5]:
        print("  failed: %r" % e)

    procs = processes_below(listener)
    pss, rss = memory([pid for _, pid in procs])
    names = {}
    for name, _ in procs:
        names[name] = names.get(name, 0) + 1
    n = max(1, len(up))
    print("relay processes: %d (%.2f per client: %s)"
          % (len(procs), len(procs) / n, ", ".join("%s %d" % kv for kv in sorted(names.items()))))
    print("relay memory: PSS %.1f MiB (%.2f MiB per client), RSS %.1f MiB (%.2f MiB per "
          "client); listener PSS %.1f MiB; port-owner PSS %.1f MiB"
          % (pss / 1024, pss / 1024 / n, rss / 1024, rss / 1024 / n, base_pss / 1024,
             memory([helper])[0] / 1024))

    print("MemAvailable fell by %.1f MiB (%.2f MiB per client; the machine is shared, so this "
          "moves with other work)" % ((available - mem_available()) / 1024,
                                      (available - mem_available()) / 1024 / n))
    cpu0, t0 = cpu_seconds(helper), time.monotonic()
    started = time.monotonic()
    results = await asyncio.gather(*(echo_through(c.port) for c in up), return_exceptions=True)
    echoed = sum(1 for r in results if r is True)
    print("echoed through %d of %d ports at once in %.1f s" % (echoed, len(up),
                                                              time.monotonic() - started))
    await asyncio.sleep(args.idle)
    print("port-owner CPU while %d clients stay: %.1f %% of a core"
          % (len(up), 100 * (cpu_seconds(helper) - cpu0) / (time.monotonic() - t0)))

    if args.extra:
        more = await asyncio.gather(*(one() for _ in range(args.extra)))
        refused = [c for c in more if not isinstance(c, Client)]
        kinds = {}
        for e in refused:
            kinds[repr(e)] = kinds.get(repr(e), 0) + 1
        print("past the ceiling of %d: %d of %d more clients refused:" % (args.ceiling,
                                                                         len(refused), args.extra))
        for kind, count in sorted(kinds.items()):
            print("  %d x %s" % (count, kind))
        for c in more:
            if isinstance(c, Client):
                c.conn.close()
        results = await asyncio.gather(*(echo_through(c.port) for c in up),
                                       return_exceptions=True)
        print("after that, %d of %d held ports still echo"
              % (sum(1 for r in results if r is True), len(up)))
        up.pop().conn.close()
        started = time.monotonic()
        while True:
            again = await one()
            if isinstance(again, Client) or time.monotonic() - started > 60:
                break
            await asyncio.sleep(0.5)
        print("with one client gone, a new one %s after %.1f s" % (
            "got in" if isinstance(again, Client) else "was still refused",
            time.monotonic() - started))
        if isinstance(again, Client):
            up.append(again)

    print("load after: %s" % loadavg())
    for c in up:
        c.conn.close()
    server.close()
    with open(os.path.join(d, "sshd.log"), errors="replace") as f:
        said = [line.rstrip() for line in f if line.startswith("port-owner:")]
    print("port-owner said:")
    for line in said[:10]:
        print("  " + line)
    routine = re.compile(r"^(Accepted|Postponed|Connection from|User child|Starting session|"
                         r"Received disconnect|Disconnected from|Close session|Transferred|"
                         r"Closing connection|Connection closed|port-owner:|Server listening|"
                         r"Failed publickey|Authentication tried for tcp with correct key)")
    other = {}
    with open(os.path.join(d, "sshd.log"), errors="replace") as f:
        for line in f:
            if not routine.match(line):
                key = re.sub(r"\d+", "N", line.strip())
                other[key] = other.get(key, 0) + 1
    if other:
        print("sshd's other log lines:")
        for line, count in sorted(other.items(), key=lambda kv: -kv[1])[:10]:
            print("  %d x %s" % (count, line))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--clients", type=int, default=100)
    p.add_argument("--ceiling", type=int, default=1000)
    p.add_argument("--extra", type=int, default=0, help="clients to try past the clients")
    p.add_argument("--parallel", type=int, default=10, help="logins at a time")
    p.add_argument("--idle", type=float, default=10, help="seconds to hold all clients")
    args = p.parse_args()
    own_relay.skip_unless_sshd_can_run()
    with own_relay.Relays() as relays:
        asyncio.run(bench(args, relays))


if __name__ == "__main__":
    main()
