#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares builds of noltcrypt_bench that differ only in the library's window size.

Usage: bench/window_sweep.py [--repetitions 15] [--min-time 0.2] [--size 1048576] \\
           KIB=BINARY KIB=BINARY...

The window is fixed at compile time, so each size is its own binary. Each repetition runs
every binary once, in a new random order, so that a burst of load elsewhere on the machine
falls on all sizes alike. Every run also times the cipher floor, which does not depend on
the window: the round trip's share of that floor, taken within one run, is the measure,
and the floor's own spread shows how noisy the machine was. "wins" counts the repetitions
in which a size beat the baseline size's share. Prints a markdown table.
"""

import argparse
import json
import random
import statistics
import subprocess
import sys

from summary import UNIT_SECONDS

FAMILIES = ("noltcrypt/RoundTrip/aes256", "sealer/RoundTrip/aes256", "floor/RoundTrip/aes256")


def run_once(binary, size, min_time):
    names = "|".join(FAMILIES)
    out = subprocess.run(
        [binary, f"--benchmark_filter=^({names})/{size}$", "--benchmark_format=json",
         f"--benchmark_min_time={min_time}", "--benchmark_repetitions=1"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if not b.get("error_occurred"):
            seconds = b["cpu_time"] * UNIT_SECONDS[b.get("time_unit", "ns")]
            times[b["name"].rpartition("/")[0]] = seconds
    return times


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--baseline", type=int, default=16, help="the window (KiB) to beat")
    parser.add_argument("builds", nargs="+", metavar="KIB=BINARY")
    args = parser.parse_args(argv[1:])
    builds = {}
    for item in args.builds:
        kib, _, binary = item.partition("=")
        builds[int(kib)] = binary

    rng = random.Random(args.seed)
    shares = {k: {f: [] for f in FAMILIES[:2]} for k in builds}
    floors = {k: [] for k in builds}
    for rep in range(args.repetitions):
        order = list(builds)
        rng.shuffle(order)
        for kib in order:
            times = run_once(builds[kib], args.size, args.min_time)
            floor = times.get(FAMILIES[2])
            if floor is None:
                sys.exit(f"window_sweep: {builds[kib]} has no floor row")
            floors[kib].append(floor)
            for family in FAMILIES[:2]:
                if family in times:
                    shares[kib][family].append(floor / times[family])
        print(f"window_sweep: repetition {rep + 1} of {args.repetitions}", file=sys.stderr)

    print(f"Round trip of {args.size} bytes, AES-256: throughput as a share of the cipher floor "
          f"in the same run; medians of {args.repetitions} interleaved repetitions "
          f"(interquartile range).\n")
    base = args.baseline if args.baseline in builds else min(builds)
    header = ["window", "Encrypt + Decrypt", f"wins vs {base} KiB", "Sealer",
              f"wins vs {base} KiB", "floor's own time"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    best = {}
    for kib in sorted(builds):
        cells = [f"{kib} KiB"]
        for family in FAMILIES[:2]:
            values = shares[kib][family]
            if not values:
                cells += ["absent", "-"]
                continue
            med = statistics.median(values)
            lo, hi = quartiles(values)
            cells.append(f"{med:.3f} ({lo:.3f}-{hi:.3f})")
            # Same repetition, same moment: the pairs share whatever load there was.
            pairs = list(zip(values, shares[base][family]))
            wins = sum(1 for v, b in pairs if v > b)
            cells.append("-" if kib == base else f"{wins} of {len(pairs)}")
            if family not in best or med > best[family][1]:
                best[family] = (kib, med)
        f_lo, f_hi = quartiles(floors[kib])
        cells.append(f"{statistics.median(floors[kib]) * 1e6:.0f} µs "
                     f"({f_lo * 1e6:.0f}-{f_hi * 1e6:.0f})")
        print("| " + " | ".join(cells) + " |")
    for family, (kib, med) in best.items():
        print(f"\nHighest median share for {family.split('/')[0]}: {kib} KiB ({med:.3f}).")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
