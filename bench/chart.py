#!/usr/bin/python3
"""Draws the round-trip section's throughput (MB/s against the link's round trip, upload and
download) from one or more `bench/run.py --json` files: a native run (Tessavo, OpenSSH) and a
run under Wine (Tessavo's Windows driver, plink.exe) together give one chart of all of them.

    bench/chart.py native.json wine.json --out build/bench-rtt.png [--linear]

Uses Debian's python3-matplotlib, installed with apt-get when missing (outside any network
namespace: apt needs the network).
"""

import argparse
import json
import os
import subprocess
import sys


def pyplot():
    try:
        import matplotlib
    except ImportError:
        print("chart.py: installing python3-matplotlib", file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "-q", "python3-matplotlib"], check=True,
                       stdout=subprocess.DEVNULL)
        import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker as ticker
    return plt, ticker


def series(runs):
    """(label, {way: [(rtt, MB/s)]}) for every tool of every run, in the order given."""
    out, seen = [], set()
    for path, run in runs:
        for key, tool in run["tools"].items():
            label = tool["title"]
            if key in seen:  # the same tool in two files: say which is which
                label += f" ({os.path.basename(path)})"
            seen.add(key)
            ways = {}
            for way in ("up_MBps", "down_MBps"):
                points = [(int(rtt), v[way]["median"]) for rtt, v in tool["rtts"].items()
                          if v.get(way, {}).get("median") is not None]
                ways[way] = sorted(points)
            out.append((label, ways))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json", nargs="+", help="files written by bench/run.py --json")
    ap.add_argument("--out", required=True, help="the PNG to write")
    ap.add_argument("--linear", action="store_true", help="a linear throughput axis, not log")
    args = ap.parse_args()
    runs = []
    for path in args.json:
        with open(path) as f:
            runs.append((path, json.load(f)))
    plt, ticker = pyplot()
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)
    titles = {"up_MBps": "Upload: remote client to local server",
              "down_MBps": "Download: local server to remote client"}
    markers = "osD^v<>"
    for ax, way in zip(axes, ("up_MBps", "down_MBps")):
        for i, (label, ways) in enumerate(series(runs)):
            points = ways[way]
            if points:
                ax.plot([p[0] for p in points], [p[1] for p in points],
                        marker=markers[i % len(markers)], label=label)
        ax.set_title(titles[way])
        ax.set_xlabel("round trip between tunnel and relay (ms)")
        if not args.linear:
            ax.set_yscale("log")
            # Plain numbers at 1, 2 and 5 times each power of ten, not bare powers of ten.
            ax.yaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
            ax.yaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
            ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("throughput (MB/s)")
    axes[0].legend()
    sizes = sorted({run["bytes"] >> 20 for _, run in runs})
    fig.suptitle("Throughput through the tunnel over a link with a round trip "
                 f"({'/'.join(map(str, sizes))} MiB per transfer, medians)")
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)
    print(args.out)


if __name__ == "__main__":
    main()
