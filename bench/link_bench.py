"""bench/run.py's round-trip section: the tunnels dial the relay through the delaying link
(tessavo_bench_link) while the remote client still reaches the relay's forwarded port directly.
Throughput each way at every round trip, the tunnel's peak memory after the upload, and the
round trips of a second connection while one upload fills a capped link (a home line)."""

import json
import os
import statistics
import subprocess
import time

from procs import end_by_stdin, log

# The upload under the round trips must outlast them; if it ends first, the report says so.
LOADED_SECONDS = 30
QUICK_LOADED_SECONDS = 12
# Before the round trips start, the upload gets this long to fill the bottleneck's queue.
FILL_SECONDS = 1.5


class Link:
    """The delaying link in front of the relay; runs until its standard input ends."""

    def __init__(self, build, relay_port, rtt_ms, rate_MBps=None):
        cmd = [os.path.join(build, "bench", "tessavo_bench_link"), "0", "127.0.0.1",
               str(relay_port), "--rtt-ms", str(rtt_ms)]
        if rate_MBps:
            cmd += ["--rate-MBps", str(rate_MBps)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("tessavo_bench_link did not start")
        self.port = json.loads(line)["listening"]

    def stop(self):
        end_by_stdin(self.proc)


def trust_link_port(relay_dir, relay_port, link_port):
    """OpenSSH pins the relay's key under the address it dials: the link's port gets the same
    entry as the relay's own (a missing one fails the dial, BatchMode)."""
    path = os.path.join(relay_dir, "known_hosts")
    with open(path) as f:
        key = f.readline().split(None, 1)[1]
    with open(path, "a") as f:
        f.write(f"[127.0.0.1]:{link_port} {key}")


def run(args, kinds, load, start_tunnel, proc_status, relay_dir, relay_port, notes):
    """All of the section's measurements; start_tunnel(kind, dial_port) starts one tunnel."""
    results = {k: {} for k in kinds}
    for rnd in range(1, args.rounds + 1):
        for i, rtt in enumerate(args.rtts):
            link = Link(args.build, relay_port, rtt)
            try:
                trust_link_port(relay_dir, relay_port, link.port)
                order = kinds if (rnd + i) % 2 else list(reversed(kinds))
                for kind in order:
                    log(f"round {rnd}, {rtt} ms round trip: {kind}")
                    throughput(args, kind, rtt, rnd, load, start_tunnel, proc_status, link.port,
                               results[kind].setdefault(str(rtt), {}), notes)
            finally:
                link.stop()
    loaded = {}
    link = Link(args.build, relay_port, args.cap_rtt, args.cap_MBps)
    try:
        trust_link_port(relay_dir, relay_port, link.port)
        for kind in kinds:
            log(f"latency under load ({args.cap_MBps} MB/s, {args.cap_rtt} ms): {kind}")
            loaded[kind] = under_load(args, kind, load, start_tunnel, link.port, notes)
    finally:
        link.stop()
    return {"throughput": results, "loaded": loaded}


def start(kind, start_tunnel, dial_port, notes, what):
    for attempt in range(3):
        try:
            return start_tunnel(kind, dial_port)
        except RuntimeError as e:
            notes.append(f"{what}, {kind}, start {attempt + 1}: " + " | ".join(str(e).split("\n")))
            time.sleep(1)
    return None


def throughput(args, kind, rtt, rnd, load, start_tunnel, proc_status, dial_port, into, notes):
    tunnel = start(kind, start_tunnel, dial_port, notes, f"round {rnd}, {rtt} ms")
    if tunnel is None:
        return
    try:
        # The upload first, so the peak memory read after it is the upload's (and the start's).
        for way in ("up", "down"):
            r = load.run("bulk", "127.0.0.1", tunnel.port, way, args.link_bytes,
                         timeout=args.link_timeout)
            if "error" in r:
                notes.append(f"round {rnd}, {rtt} ms, {kind}, {way}: {r['error']}"
                             + (f" after {args.link_timeout} s" if r.get("hang") else ""))
                continue
            into.setdefault(f"{way}_MBps", []).append(r["MBps"])
            if way == "up" and tunnel.pid:
                status = proc_status(tunnel.pid)
                if status:
                    into.setdefault("hwm_kib", []).append(status["hwm"])
    finally:
        tunnel.stop()


def under_load(args, kind, load, start_tunnel, dial_port, notes):
    tunnel = start(kind, start_tunnel, dial_port, notes, "latency under load")
    if tunnel is None:
        return {}
    try:
        out = {}
        idle = load.run("pingpong", "127.0.0.1", tunnel.port, 10, 2, 64, timeout=60)
        if "error" not in idle:
            out["idle_p50_us"] = idle["p50_us"]
        seconds = QUICK_LOADED_SECONDS if args.quick else LOADED_SECONDS
        bulk_bytes = int(args.cap_MBps * 1e6 * seconds)
        bulk = subprocess.Popen([load.exe, "bulk", "127.0.0.1", str(tunnel.port), "up",
                                 str(bulk_bytes)], stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(FILL_SECONDS)
            pings = load.run("pingpong", "127.0.0.1", tunnel.port, args.loaded_pings, 5, 64,
                             timeout=max(60, seconds * 4))
            out["upload_outlasted_pings"] = bulk.poll() is None
            line, _ = bulk.communicate(timeout=max(120, seconds * 10))
        except subprocess.TimeoutExpired:
            bulk.kill()
            line, _ = bulk.communicate()
        try:
            up = json.loads(line.strip().splitlines()[-1])
        except (ValueError, IndexError):
            up = {"error": "no result"}
        if "error" in pings:
            notes.append(f"latency under load, {kind}, round trips: {pings['error']}")
        else:
            out.update({k: pings[k] for k in ("p50_us", "p95_us", "p99_us", "rounds")})
        if "error" in up:
            notes.append(f"latency under load, {kind}, upload: {up['error']}")
        else:
            out["up_MBps"] = up["MBps"]
            out["up_bytes"] = bulk_bytes
        if not out.get("upload_outlasted_pings", True):
            notes.append(f"latency under load, {kind}: the upload ended before the round trips")
        return out
    finally:
        tunnel.stop()


def median(values):
    return statistics.median(values) if values else float("nan")


def render(args, section, kinds, titles):
    """The section's Markdown."""
    tessavo, peer = kinds
    t, p = titles[tessavo], titles[peer]
    res = section["throughput"]
    out = ["", f"Over a link with a round trip (tessavo_bench_link between the tunnel and the "
               f"relay; {args.link_bytes >> 20} MiB per transfer, medians of {args.rounds} "
               f"round(s); MB/s):", ""]
    out.append(f"| Round trip (ms) | Upload {t} / {p} (ratio) | Download {t} / {p} (ratio) "
               f"| Peak memory after the upload, {t} / {p} (MiB) |")
    out.append("| ---: | ---: | ---: | ---: |")

    def pair(key, scale=1.0, prec=1):
        a = median(at.get(key, [])) * scale
        b = median(bt.get(key, [])) * scale
        ratio = a / b if b else float("nan")
        return f"{a:.{prec}f} / {b:.{prec}f} ({ratio:.2f})"

    for rtt in args.rtts:
        at = res.get(tessavo, {}).get(str(rtt), {})
        bt = res.get(peer, {}).get(str(rtt), {})
        hwm = pair("hwm_kib", 1 / 1024)
        out.append(f"| {rtt} | {pair('up_MBps')} | {pair('down_MBps')} | {hwm} |")
    out.append("")
    out.append(f"Latency under load: the link capped at {args.cap_MBps} MB/s each way with "
               f"{args.cap_rtt} ms round trip, its queue unbounded; one connection uploads "
               f"(remote client to local server) while a second does {args.loaded_pings} 64-byte "
               "round trips:")
    out.append("")
    out.append("| Tunnel | round trip idle p50 (ms) | under load p50 / p95 (ms) | upload meanwhile "
               "(MB/s) |")
    out.append("| --- | ---: | ---: | ---: |")
    for kind in kinds:
        r = section["loaded"].get(kind, {})
        ms = lambda k: f"{r[k] / 1000:.1f}" if k in r else "-"
        out.append(f"| {titles[kind]} | {ms('idle_p50_us')} | {ms('p50_us')} / {ms('p95_us')} "
                   f"| {r.get('up_MBps', '-')} |")
    return out


def samples(section, kinds):
    """Every sample, for the report's list."""
    out = []
    for kind in kinds:
        for rtt, values in section["throughput"].get(kind, {}).items():
            for key, vs in values.items():
                out.append(f"- {kind} {rtt} ms {key}: {', '.join(f'{v:.1f}' for v in vs)}")
    return out


def figures(args, section, kinds, titles, wine):
    """What bench/chart.py draws from: one run's medians and samples per tool and round trip."""
    tools = {}
    for kind in kinds:
        key = f"{kind}-wine" if wine and kind == "tessavo" else kind
        per_rtt = section["throughput"].get(kind, {})
        tools[key] = {
            "title": titles[kind],
            "rtts": {rtt: {name: {"median": median(vs) if vs else None, "samples": vs}
                           for name, vs in values.items()}
                     for rtt, values in per_rtt.items()},
            "loaded": section["loaded"].get(kind, {}),
        }
    return {"wine": wine, "rounds": args.rounds, "bytes": args.link_bytes,
            "cap_MBps": args.cap_MBps, "cap_rtt_ms": args.cap_rtt, "tools": tools}
