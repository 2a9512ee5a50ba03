#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws round-trip throughput against text size, and thread scaling, from one
noltcrypt_bench JSON file.

Usage: bench/plot.py build-bench/bench.json build-bench/throughput.svg

The numbers are the same medians that bench/summary.py prints. Lines whose rows are not in
the file (a filtered run, libsodium without AES-NI, no Sealer yet) are left out.
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator  # noqa: E402

from summary import KIB, MIB, cpu_model, load  # noqa: E402

# (row family, label, style); the size is appended as the last name part.
CURVES = (
    ("sealer/RoundTrip/aes256", "noltcrypt Sealer", dict(color="C0", marker="o", lw=2.2)),
    ("noltcrypt/RoundTrip/aes256", "noltcrypt Encrypt + Decrypt",
     dict(color="C0", marker="s", ls="--")),
    ("reference/RoundTrip/aes256", "plain OpenSSL (new context, EVP base64)",
     dict(color="C3", marker="^")),
    ("libsodium/RoundTrip/aes256", "libsodium AES-GCM + its base64", dict(color="C2", marker="v")),
    ("libsodium/Precomputed/RoundTrip/aes256", "libsodium, key expanded once",
     dict(color="C2", marker="v", ls=":")),
    ("floor/RoundTrip/aes256", "floor: one reused context, no base64",
     dict(color="0.25", marker=".", ls="-")),
    ("floor/KeyedPerCall/RoundTrip/aes256", "floor: context keyed per call, no base64",
     dict(color="0.55", marker=".", ls="--")),
)
THREADS = (
    ("threads/sealer/RoundTrip/aes256/13", "one shared Sealer", dict(color="C0", marker="o")),
    ("threads/noltcrypt/RoundTrip/aes256/13", "Encrypt + Decrypt",
     dict(color="C0", marker="s", ls="--")),
    ("threads/reference/RoundTrip/aes256/13", "plain OpenSSL", dict(color="C3", marker="^")),
    ("threads/floor/RoundTrip/aes256/13", "floor, nothing shared",
     dict(color="0.25", marker=".")),
)


def size_label(n):
    for unit, scale in (("MiB", MIB), ("KiB", KIB)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def rate_label(bytes_per_second, _pos=None):
    for prefix, scale in (("GB/s", 1e9), ("MB/s", 1e6), ("kB/s", 1e3)):
        if bytes_per_second >= scale:
            return f"{bytes_per_second / scale:g} {prefix}"
    return f"{bytes_per_second:g} B/s"


def curve(medians, family):
    """(sizes, bytes per CPU second) of one family, smallest text first; 0 B has no rate."""
    points = []
    for (name, threads), times in medians.items():
        head, _, size = name.rpartition("/")
        if head == family and threads == 1 and size.isdigit() and int(size) > 0:
            points.append((int(size), int(size) / times["cpu"]))
    points.sort()
    return [p[0] for p in points], [p[1] for p in points]


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[3], file=sys.stderr)
        return 2
    context, medians, _, _ = load(argv[1])
    fig, (sizes_ax, threads_ax) = plt.subplots(
        1, 2, figsize=(12, 5.2), gridspec_kw={"width_ratios": [2.4, 1]})

    ticks = set()
    for family, label, style in CURVES:
        xs, ys = curve(medians, family)
        if xs:
            sizes_ax.plot(xs, ys, label=label, markersize=4, **style)
            ticks.update(xs)
    sizes_ax.set_xscale("log", base=2)
    sizes_ax.set_yscale("log")
    sizes_ax.xaxis.set_major_locator(FixedLocator(sorted(ticks)))
    sizes_ax.xaxis.set_minor_locator(NullLocator())
    sizes_ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: size_label(int(round(x)))))
    sizes_ax.yaxis.set_major_formatter(FuncFormatter(rate_label))
    sizes_ax.tick_params(axis="x", labelrotation=45)
    sizes_ax.set_xlabel("plaintext size")
    sizes_ax.set_ylabel("round trip (seal + open), plaintext bytes per CPU second")
    sizes_ax.set_title("AES-256-GCM round trip, one thread")
    sizes_ax.grid(True, which="major", alpha=0.3)
    sizes_ax.legend(fontsize=8, loc="lower right")

    most = 1
    for name, label, style in THREADS:
        points = sorted((threads, times["real"]) for (n, threads), times in medians.items()
                        if n == name)
        one = dict(points).get(1)
        if one is None:
            continue
        counts = [p[0] for p in points]
        most = max(most, *counts)
        # Wall time per iteration over all threads: one thread's over it is the speed-up.
        rate = 1 / points[-1][1] / 1e6
        threads_ax.plot(counts, [one / p[1] for p in points], markersize=4, **style,
                        label=f"{label} ({rate:.2g} M/s at {counts[-1]})")
    if most > 1:
        threads_ax.plot([1, most], [1, most], color="0.7", lw=1, ls=":", label="linear")
        threads_ax.set_xticks([1, 2, 4, 8] if most == 8 else list(range(1, most + 1)))
    threads_ax.set_xlabel("threads")
    threads_ax.set_ylabel("round trips per second, vs one thread")
    threads_ax.set_title("13 B round trips on threads")
    threads_ax.grid(True, alpha=0.3)
    threads_ax.legend(fontsize=8, loc="upper left")

    fig.suptitle(f"noltcrypt {context.get('noltcrypt', '')}: {cpu_model(context)}, "
                 f"{context.get('openssl', '')}, {context.get('date', '')}; medians",
                 fontsize=9)
    fig.tight_layout()
    # A fixed salt and no date inside keep the file the same for the same numbers.
    plt.rcParams["svg.hashsalt"] = "noltcrypt"
    svg = argv[2].endswith(".svg")
    fig.savefig(argv[2], metadata={"Date": None} if svg else None)
    print(f"plot: wrote {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
