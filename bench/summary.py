#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the performance targets of noltcrypt from one noltcrypt_bench JSON file.

Usage: bench/summary.py build-bench/bench.json

Every number is a median: the "median" aggregate when the run had repetitions, otherwise
the median of the plain runs. Single-thread rows compare CPU time, so that a busy machine
stealing the core between iterations counts less; thread rows can only use wall time.
The cv column is the coefficient of variation over the repetitions (measured / baseline):
a large one means the machine was busy and the row deserves a second run. The output is
markdown, ready to paste. Misses are reported, not treated as failures; a goal whose rows
are not in the file (a filtered run, a kernel this CPU lacks) is reported as absent.
"""

import json
import os
import re
import statistics
import sys

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
KIB = 1024
MIB = 1024 * 1024
# Parts that Google Benchmark appends to a name; the thread count comes from its own field.
SUFFIX = re.compile(r"^(real_time|process_time|manual_time|threads:\d+|min_time:.*|"
                    r"iterations:\d+|repeats:\d+)$")


def base_name(run_name):
    return "/".join(p for p in run_name.split("/") if not SUFFIX.match(p))


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    medians, spread, plain, failed = {}, {}, {}, []
    for b in doc.get("benchmarks", []):
        key = (base_name(b.get("run_name", b["name"])), int(b.get("threads", 1)))
        if b.get("error_occurred"):
            failed.append(f"{b['name']}: {b.get('error_message', '')}")
            continue
        scale = UNIT_SECONDS[b.get("time_unit", "ns")]
        times = {"real": b["real_time"] * scale, "cpu": b["cpu_time"] * scale}
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = times
            elif b.get("aggregate_name") == "cv":
                # cv comes as a fraction, with no time unit applied.
                spread[key] = {"real": b["real_time"], "cpu": b["cpu_time"]}
        else:
            plain.setdefault(key, []).append(times)
    for key, runs in plain.items():
        if key not in medians:
            medians[key] = {c: statistics.median(r[c] for r in runs) for c in ("real", "cpu")}
    return doc.get("context", {}), medians, spread, failed


def cpu_model(context):
    if context.get("cpu_model"):
        return context["cpu_model"]
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_rate(per_second, unit):
    for prefix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if per_second >= scale:
            return f"{per_second / scale:.3g} {prefix}{unit}/s"
    return f"{per_second:.3g} {unit}/s"


class Table:
    def __init__(self, medians, spread):
        self.medians = medians
        self.spread = spread
        self.rows = []
        self.cvs = []
        self.pending_cv = "-"

    def time(self, name, threads=1, clock="cpu"):
        entry = self.medians.get((name, threads))
        return None if entry is None else entry[clock]

    def cv(self, clock, *keys):
        """Coefficient of variation across repetitions of each named run, for the reader."""
        parts = [self.spread.get(k, {}).get(clock) for k in keys]
        self.pending_cv = " / ".join("-" if p is None else f"{p * 100:.0f}%" for p in parts)

    def add(self, what, ours, theirs, ratio, target=None, passed=None, note=""):
        if ratio is None:
            result = "absent"
        elif passed is None:
            result = ""
        else:
            result = "PASS" if passed else "MISS"
        if note:
            result = f"{result} ({note})" if result else note
        self.cvs.append(self.pending_cv)
        self.pending_cv = "-"
        if isinstance(ratio, float):
            ratio = f"{ratio:.2f}"
        self.rows.append((what, ours or "-", theirs or "-", ratio or "-", target or "", result))

    def time_ratio(self, what, ours_name, theirs_name, limit=None):
        """Ours over theirs in CPU time; lower is better."""
        ours, theirs = self.time(ours_name), self.time(theirs_name)
        ratio = ours / theirs if ours and theirs else None
        self.cv("cpu", (ours_name, 1), (theirs_name, 1))
        self.add(what, ours and fmt_time(ours), theirs and fmt_time(theirs), ratio,
                 limit and f"<= {limit}",
                 None if limit is None else ratio is not None and ratio <= limit)

    def floor_share(self, size):
        """The library's round trip throughput as a share of the reused-context floor's."""
        ours = self.time(f"noltcrypt/RoundTrip/aes256/{size}")
        floor = self.time(f"floor/RoundTrip/aes256/{size}")
        return floor / ours if ours and floor else None

    def holds(self, what, size, base_size, within):
        """The share of the floor at `size` stays within `within` of the one at `base_size`."""
        share, base = self.floor_share(size), self.floor_share(base_size)
        diff = share - base if share is not None and base is not None else None
        self.cv("cpu", (f"noltcrypt/RoundTrip/aes256/{size}", 1),
                (f"floor/RoundTrip/aes256/{size}", 1))
        self.add(what, share and f"{share:.2f} of floor", base and f"{base:.2f} of floor",
                 None if diff is None else f"{diff:+.2f}", f"within ±{within}",
                 diff is not None and abs(diff) <= within + 1e-9)

    def speed_ratio(self, what, ours_name, theirs_name, size, limit=None):
        """Ours over theirs in bytes per second; higher is better."""
        ours, theirs = self.time(ours_name), self.time(theirs_name)
        ratio = theirs / ours if ours and theirs else None
        self.cv("cpu", (ours_name, 1), (theirs_name, 1))
        self.add(what, ours and fmt_rate(size / ours, "B"), theirs and fmt_rate(size / theirs, "B"),
                 ratio, limit and f">= {limit}",
                 None if limit is None else ratio is not None and ratio >= limit)

    def scaling(self, what, name, threads, limit=None, note=""):
        one, many = self.time(name, 1, "real"), self.time(name, threads, "real")
        # Wall time per iteration over all threads: its inverse is the total rate.
        ratio = one / many if one and many else None
        self.cv("real", (name, threads), (name, 1))
        self.add(what, many and fmt_rate(1 / many, "op"), one and fmt_rate(1 / one, "op"), ratio,
                 limit and f">= {limit}",
                 None if limit is None else ratio is not None and ratio >= limit, note)

    def relative_scaling(self, what, name, base_name, threads, limit=None, note=""):
        """How well `name` scales from 1 to `threads` threads, as a share of how well
        `base_name` does; higher is better."""
        ours = [self.time(name, t, "real") for t in (1, threads)]
        base = [self.time(base_name, t, "real") for t in (1, threads)]
        ok = all(ours) and all(base)
        ours_x = ours[0] / ours[1] if ok else None
        base_x = base[0] / base[1] if ok else None
        ratio = ours_x / base_x if ok else None
        self.cv("real", (name, threads), (base_name, threads))
        self.add(what, ours_x and f"{ours_x:.2f}x", base_x and f"{base_x:.2f}x", ratio,
                 limit and f">= {limit}",
                 None if limit is None else ratio is not None and ratio >= limit, note)

    def within_noise(self, what, ours_name, theirs_name, floor=0.02):
        """Ours over theirs in CPU time, passing when no more than the larger of the two
        rows' spreads (or `floor`) above 1."""
        ours, theirs = self.time(ours_name), self.time(theirs_name)
        ratio = ours / theirs if ours and theirs else None
        spreads = [self.spread.get((n, 1), {}).get("cpu") or 0.0 for n in (ours_name, theirs_name)]
        noise = max([floor] + spreads)
        self.cv("cpu", (ours_name, 1), (theirs_name, 1))
        self.add(what, ours and fmt_time(ours), theirs and fmt_time(theirs), ratio,
                 f"<= {1 + noise:.2f} (noise)", ratio is not None and ratio <= 1 + noise)

    def print(self, header, with_cv=False):
        header = header + (("cv",) if with_cv else ())
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for row, cv in zip(self.rows, self.cvs):
            cells = row[:len(header) - with_cv] + ((cv,) if with_cv else ())
            print("| " + " | ".join(cells) + " |")
        self.rows = []
        self.cvs = []


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        context, medians, spread, failed = load(argv[1])
    except (OSError, ValueError, KeyError) as e:
        print(f"summary: cannot read {argv[1]}: {e}", file=sys.stderr)
        return 1

    cpus = int(context.get("num_cpus") or os.cpu_count() or 0)
    kernels = context.get("base64_kernels", "scalar").split(",")
    print("## noltcrypt benchmark summary\n")
    print(f"- CPU: {cpu_model(context)}, {cpus} logical CPUs")
    print(f"- Date: {context.get('date', 'unknown')}")
    print(f"- CPU flags that matter here: {context.get('cpu_features') or 'unknown'}")
    print(f"- libsodium: {context.get('libsodium', 'unknown')}")
    print(f"- {context.get('openssl', 'OpenSSL (version unknown)')}; noltcrypt "
          f"{context.get('noltcrypt', '?')}; base64 kernels {', '.join(kernels)} "
          f"(active: {context.get('base64_active', '?')})")
    if context.get("load_average_at_start"):
        print(f"- Load average when the run started: {context['load_average_at_start']}")
    print("- Medians; AES-256-GCM; single-thread rows in CPU time, thread rows in wall time; "
          "MB = 10^6 bytes; time ratios: lower is better, throughput ratios: higher is better\n")

    t = Table(medians, spread)
    header = ("Target", "measured", "baseline", "ratio", "goal", "result")
    few = f"only {cpus} CPUs here" if cpus < 8 else ""
    features = set(filter(None, context.get("cpu_features", "").split(",")))
    # What the avx512 kernel needs.
    vbmi = {"avx512vbmi", "avx512_vbmi2", "avx512bw"} <= features

    print("### The keyed sealer\n")
    t.time_ratio("13 B Sealer round trip vs reused-context floor", "sealer/RoundTrip/aes256/13",
                 "floor/RoundTrip/aes256/13", 0.9)
    t.time_ratio("13 B SealInto + OpenInto, reused strings, vs reused-context floor",
                 "sealer/Into/RoundTrip/aes256/13", "floor/RoundTrip/aes256/13", 0.85)
    t.time_ratio("1 KiB Sealer round trip vs reused-context floor",
                 f"sealer/RoundTrip/aes256/{KIB}", f"floor/RoundTrip/aes256/{KIB}", 1.0)
    t.time_ratio("13 B floor armed by parameters, with the library's nonce, base64 and new "
                 "strings, vs reused-context floor", "floor/ParamsText/RoundTrip/aes256/13",
                 "floor/RoundTrip/aes256/13")
    t.time_ratio("13 B Sealer round trip vs that floor (the library's own share)",
                 "sealer/RoundTrip/aes256/13", "floor/ParamsText/RoundTrip/aes256/13")
    t.time_ratio("13 B Sealer round trip vs libsodium", "sealer/RoundTrip/aes256/13",
                 "libsodium/RoundTrip/aes256/13", 0.55)
    t.relative_scaling("13 B round trips, one Sealer on 8 threads vs the floor with nothing "
                       "shared (8-thread scaling of each)", "threads/sealer/RoundTrip/aes256/13",
                       "threads/floor/RoundTrip/aes256/13", 8, 0.95, few)
    for size, label in ((16 * MIB, "16 MiB"), (256 * MIB, "256 MiB")):
        t.speed_ratio(f"{label} SealInto + OpenInto, reused strings, vs reused-context floor "
                      f"(throughput)", f"sealer/Into/RoundTrip/aes256/{size}",
                      f"floor/RoundTrip/aes256/{size}", size, 0.75)
    t.time_ratio("1 MiB Sealer round trip vs Encrypt + Decrypt",
                 f"sealer/RoundTrip/aes256/{MIB}", f"noltcrypt/RoundTrip/aes256/{MIB}", 1.0)
    t.within_noise("13 B Sealer seal, counted vs not counted", "sealer/Seal/aes256/13",
                   "sealer/SealUncounted/aes256/13")
    t.time_ratio("13 B Encrypt + Decrypt vs keyed-per-call floor", "noltcrypt/RoundTrip/aes256/13",
                 "floor/KeyedPerCall/RoundTrip/aes256/13", 1.2)
    t.print(header, with_cv=True)

    print("\n### Big texts\n")
    t.speed_ratio(f"1 MiB round trip vs reused-context floor (throughput; "
                  f"{'AVX512-VBMI' if vbmi else 'no AVX512-VBMI'})",
                  f"noltcrypt/RoundTrip/aes256/{MIB}", f"floor/RoundTrip/aes256/{MIB}", MIB,
                  0.8 if vbmi else 0.7)
    for size, label in ((16 * MIB, "16 MiB"), (256 * MIB, "256 MiB")):
        t.holds(f"{label} round trip: share of the floor vs 1 MiB's", size, MIB, 0.05)
    for op in ("Encode", "Decode"):
        t.speed_ratio(f"base64 {op.lower()} 1 MiB, avx512 vs avx2 (throughput)",
                      f"base64/{op}/avx512/{MIB}", f"base64/{op}/avx2/{MIB}", MIB, 1.6)
    t.print(header, with_cv=True)

    print("\n### Line-broken texts\n")
    for layout, label in (("none", "no line breaks"), ("lf64", "LF every 64"),
                          ("lf76", "LF every 76"), ("crlf76", "CR LF every 76"),
                          ("ragged", "a break every 1 to 8"), ("lf-only", "16 MiB of LF")):
        t.time_ratio(f"OpeningStream pass 1 vs Decrypt, {label}",
                     f"lines/OpeningStream/aes256/{layout}", f"lines/Decrypt/aes256/{layout}",
                     2.0)
    for layout in ("lf76", "ragged"):
        t.time_ratio(f"Decrypt, {layout} vs the same sealed text without line breaks",
                     f"lines/Decrypt/aes256/{layout}", "lines/Decrypt/aes256/none")
    t.print(header, with_cv=True)

    print("\n### Streams\n")
    for size, label in ((MIB, "1 MiB"), (16 * MIB, "16 MiB")):
        t.time_ratio(f"{label} OpeningStream, both passes over a spool: pass 2 by AES-CTR vs "
                     f"by GCM again", f"stream/Open/aes256/keystream/{size}",
                     f"stream/Open/aes256/gcm/{size}", 1.0)
    t.print(header, with_cv=True)

    print("\n### Key rotation\n")
    t.time_ratio("1 KiB: OpenWithAny, third of three keys, vs Sealer::Open, right key",
                 f"rotation/OpenWithAny/third-of-three/{KIB}",
                 f"rotation/SealerOpen/right-key/{KIB}")
    t.print(header, with_cv=True)

    print("\n### Earlier goals\n")
    t.time_ratio("13 B round trip vs reference", "noltcrypt/RoundTrip/aes256/13",
                 "reference/RoundTrip/aes256/13", 0.6)
    t.time_ratio("1 MiB round trip vs reference", f"noltcrypt/RoundTrip/aes256/{MIB}",
                 f"reference/RoundTrip/aes256/{MIB}", 0.5)
    t.scaling("13 B Encrypt + Decrypt round trips/s, 8 threads vs 1",
              "threads/noltcrypt/RoundTrip/aes256/13", 8, 7, few)
    t.scaling("13 B cipher floor, nothing shared, 8 threads vs 1 (the ceiling)",
              "threads/floor/RoundTrip/aes256/13", 8)
    for op in ("Encode", "Decode"):
        t.speed_ratio(f"base64 {op.lower()} 1 MiB, scalar vs EVP (throughput)",
                      f"base64/{op}/scalar/{MIB}", f"base64/{op}/evp/{MIB}", MIB, 1.0)
    t.print(header, with_cv=True)

    print("\nFor reference (no goal):\n")
    for size, label in ((0, "0 B"), (KIB, "1 KiB"), (64 * KIB, "64 KiB"), (16 * MIB, "16 MiB"),
                        (256 * MIB, "256 MiB")):
        t.time_ratio(f"{label} round trip vs reference", f"noltcrypt/RoundTrip/aes256/{size}",
                     f"reference/RoundTrip/aes256/{size}")
    t.time_ratio("13 B Sealer round trip vs libsodium, key expanded once",
                 "sealer/RoundTrip/aes256/13", "libsodium/Precomputed/RoundTrip/aes256/13")
    t.time_ratio("13 B Sealer round trip vs Encrypt + Decrypt", "sealer/RoundTrip/aes256/13",
                 "noltcrypt/RoundTrip/aes256/13")
    t.time_ratio("13 B floor armed by parameters vs reused-context floor",
                 "floor/Params/RoundTrip/aes256/13", "floor/RoundTrip/aes256/13")
    t.time_ratio("13 B Sealer round trip vs floor armed by parameters",
                 "sealer/RoundTrip/aes256/13", "floor/Params/RoundTrip/aes256/13")
    t.speed_ratio("1 MiB SealInto + OpenInto, reused strings, vs reused-context floor "
                  "(throughput)", f"sealer/Into/RoundTrip/aes256/{MIB}",
                  f"floor/RoundTrip/aes256/{MIB}", MIB)
    for size, label in ((16 * MIB, "16 MiB"), (256 * MIB, "256 MiB")):
        t.speed_ratio(f"{label} Sealer round trip, new strings, vs reused-context floor "
                      f"(throughput)", f"sealer/RoundTrip/aes256/{size}",
                      f"floor/RoundTrip/aes256/{size}", size)
    t.time_ratio("13 B keyed-per-call floor vs reused-context floor",
                 "floor/KeyedPerCall/RoundTrip/aes256/13", "floor/RoundTrip/aes256/13")
    t.speed_ratio("1 MiB Sealer round trip vs reused-context floor (throughput)",
                  f"sealer/RoundTrip/aes256/{MIB}", f"floor/RoundTrip/aes256/{MIB}", MIB)
    t.speed_ratio("1 MiB round trip vs libsodium (throughput)",
                  f"noltcrypt/RoundTrip/aes256/{MIB}", f"libsodium/RoundTrip/aes256/{MIB}", MIB)
    for threads in (2, 4, 8):
        t.scaling(f"13 B round trips/s on one Sealer, {threads} threads vs 1",
                  "threads/sealer/RoundTrip/aes256/13", threads)
    for op in ("Encrypt", "Decrypt"):
        t.speed_ratio(f"1 MiB {op.lower()} vs floor {'seal' if op == 'Encrypt' else 'open'}",
                      f"noltcrypt/{op}/aes256/{MIB}",
                      f"floor/{'Seal' if op == 'Encrypt' else 'Open'}/aes256/{MIB}", MIB)
    for threads in (2, 4, 8):
        t.scaling(f"13 B reference round trips/s, {threads} threads vs 1",
                  "threads/reference/RoundTrip/aes256/13", threads)
    for threads in (2, 4, 8):
        t.scaling(f"1 KiB noltcrypt round trips/s, {threads} threads vs 1",
                  f"threads/noltcrypt/RoundTrip/aes256/{KIB}", threads)
    t.scaling("1 KiB reference round trips/s, 8 threads vs 1",
              f"threads/reference/RoundTrip/aes256/{KIB}", 8)
    t.scaling("RAND_bytes(12) calls/s, 8 threads vs 1", "nonce/RAND_bytes", 8)
    t.scaling("getrandom(12) calls/s, 8 threads vs 1", "nonce/getrandom", 8)
    t.scaling("noltcrypt nonce source calls/s, 8 threads vs 1", "nonce/noltcrypt", 8)
    t.scaling("noltcrypt nonces from batches/s, 8 threads vs 1", "nonce/noltcrypt-batch", 8)
    batch1 = t.time("nonce/noltcrypt-batch", 1, "real")
    lib1 = t.time("nonce/noltcrypt", 1, "real")
    t.add("a seal's nonce: from the thread's batch vs one vDSO call each, 1 thread (time)",
          batch1 and fmt_time(batch1), lib1 and fmt_time(lib1),
          batch1 / lib1 if batch1 and lib1 else None)
    getr = t.time("nonce/getrandom", 1, "real")
    t.add("noltcrypt nonce source vs getrandom(12), 1 thread (time)", lib1 and fmt_time(lib1),
          getr and fmt_time(getr), lib1 / getr if lib1 and getr else None)
    check = t.time("nonce/process-check", 1, "real")
    t.add("nonce source's own-process check per call vs the whole nonce (time)",
          check and fmt_time(check), lib1 and fmt_time(lib1),
          check / lib1 if check and lib1 else None)
    rand1, getr1 = t.time("nonce/RAND_bytes", 1, "real"), t.time("nonce/getrandom", 1, "real")
    t.add("getrandom(12) vs RAND_bytes(12), 1 thread (time)", getr1 and fmt_time(getr1),
          rand1 and fmt_time(rand1), getr1 / rand1 if getr1 and rand1 else None)
    for kernel in kernels:
        for op in ("Encode", "Decode"):
            for size, label in ((KIB, "1 KiB"), (MIB, "1 MiB")):
                if kernel == "scalar" and size == MIB:
                    continue
                t.speed_ratio(f"base64 {op.lower()} {label}, {kernel} vs EVP (throughput)",
                              f"base64/{op}/{kernel}/{size}", f"base64/{op}/evp/{size}", size)
    t.print(("Measure", "measured", "baseline", "ratio"))

    if failed:
        print("\nBenchmarks that reported an error:")
        for line in failed:
            print(f"- {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
