# SPDX-License-Identifier: Apache-2.0
"""The Python module against the usual Python ways, in one run, pinned.

Round trips (seal, then open) of 13 B, 1 KiB and 1 MiB texts with associated data:
  noltcrypt  Sealer(key).seal(text, ad) and .open(sealed, ad)
  pyca       AESGCM(key) made once; encrypt(os.urandom(12), text, ad), nonce in front,
             base64.b64encode; base64.b64decode and decrypt (pyca cryptography)
  fernet     Fernet(key) made once; encrypt(text), decrypt(token): no associated data
then round trips of 1 MiB texts on 8 threads against 1 (one Sealer shared), beside the same
in 8 forked processes against 1 (no GIL shared, but a Sealer and a text each), and the time
`import noltcrypt` adds to an interpreter's start.

Timing is timeit's way: a loop of `number` calls per sample, calibrated to about
--sample-seconds, the garbage collector off; --repetitions samples of each candidate,
interleaved in a new random order each round, so that load from elsewhere on the machine
falls on every side of a ratio; medians and ranges reported. Single-thread rows run
pinned to the least busy CPU of this process's affinity set (measured just before), the
thread rows to the eight least busy.

Usage: python_bench.py [--repetitions N] [--sample-seconds S] [--json FILE]
Run it with the interpreter whose noltcrypt is to be measured (make bench-python: a venv
with the package pip-installed).
"""
import argparse
import base64
import gc
import json
import multiprocessing
import os
import platform
import random
import statistics
import subprocess
import sys
import threading
import time

import noltcrypt
from cryptography.fernet import Fernet
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

AD = b"customer 42"
SIZES = {"13 B": 13, "1 KiB": 1024, "1 MiB": 1 << 20}


def candidates(size):
    key = bytes(noltcrypt.generate_key())
    text = os.urandom(size)
    sealer = noltcrypt.Sealer(key)
    aesgcm = AESGCM(key)
    fernet = Fernet(Fernet.generate_key())

    def ours():
        sealer.open(sealer.seal(text, AD), AD)

    def pyca():
        nonce = os.urandom(12)
        sealed = base64.b64encode(nonce + aesgcm.encrypt(nonce, text, AD))
        raw = base64.b64decode(sealed)
        aesgcm.decrypt(raw[:12], raw[12:], AD)

    def fern():
        fernet.decrypt(fernet.encrypt(text))

    # Each must really round-trip before it is timed.
    sealed = sealer.seal(text, AD)
    assert sealer.open(sealed, AD) == text
    raw = base64.b64decode(sealed)
    assert aesgcm.decrypt(raw[:12], raw[12:], AD) == text
    assert fernet.decrypt(fernet.encrypt(text)) == text
    return {"noltcrypt": ours, "pyca": pyca, "fernet": fern}


def sample(function, number):
    gc_was = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        for _ in range(number):
            function()
        return (time.perf_counter_ns() - start) / number
    finally:
        if gc_was:
            gc.enable()


def calibrate(function, seconds):
    number = 1
    while True:
        elapsed = sample(function, number) * number / 1e9
        if elapsed >= seconds / 4 or number >= 1 << 24:
            return max(1, int(number * seconds / max(elapsed, 1e-9)))
        number *= 4


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "samples": len(values)}


def time_interleaved(functions, repetitions, seconds):
    """Per-call nanoseconds of each function: `repetitions` samples, interleaved."""
    numbers = {name: calibrate(f, seconds) for name, f in functions.items()}
    for name, f in functions.items():  # warm: pools, caches, allocator
        sample(f, max(1, numbers[name] // 10))
    times = {name: [] for name in functions}
    for _ in range(repetitions):
        order = list(functions)
        random.shuffle(order)
        for name in order:
            times[name].append(sample(functions[name], numbers[name]))
    return {name: dict(summary(v), number=numbers[name]) for name, v in times.items()}


def threads_throughput(round_trip, threads, seconds):
    """Round trips per second of `threads` threads started together, each going on for
    `seconds`: a fixed time, not a fixed count, so that a thread slowed by other load on its
    CPU does not leave the others idle at the end (the processes below are timed alike)."""
    start = threading.Barrier(threads + 1)
    counts = [0] * threads
    ends = [0.0] * threads

    def work(me):
        start.wait()
        began = time.perf_counter()
        count = 0
        while time.perf_counter() - began < seconds:
            round_trip()
            count += 1
        counts[me], ends[me] = count, time.perf_counter() - began

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    for worker in workers:
        worker.join()
    return sum(c / e for c, e in zip(counts, ends))


def process_throughput(processes, seconds):
    """Round trips per second of 1 MiB texts in `processes` forked processes, one thread each:
    the same work with no GIL shared, the most the CPUs give here."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start = context.Barrier(processes + 1)

    def loop():
        text = os.urandom(1 << 20)
        sealer = noltcrypt.Sealer(bytes(32))
        for _ in range(3):
            sealer.open(sealer.seal(text, AD), AD)
        start.wait()
        count, began = 0, time.perf_counter()
        while time.perf_counter() - began < seconds:
            sealer.open(sealer.seal(text, AD), AD)
            count += 1
        results.put(count / (time.perf_counter() - began))

    def work():  # on a thread, as in the thread rows: glibc gives it an arena of its own
        thread = threading.Thread(target=loop)
        thread.start()
        thread.join()

    children = [context.Process(target=work) for _ in range(processes)]
    for child in children:
        child.start()
    start.wait()
    rates = [results.get(timeout=60 + seconds) for _ in children]
    for child in children:
        child.join()
    return sum(rates)


def thread_rows(repetitions, cpus):
    text = os.urandom(1 << 20)
    key = bytes(noltcrypt.generate_key())
    sealer = noltcrypt.Sealer(key)
    aesgcm = AESGCM(key)

    def ours():
        sealer.open(sealer.seal(text, AD), AD)

    def pyca():
        nonce = os.urandom(12)
        raw = base64.b64decode(base64.b64encode(nonce + aesgcm.encrypt(nonce, text, AD)))
        aesgcm.decrypt(raw[:12], raw[12:], AD)

    os.sched_setaffinity(0, cpus)  # inherited by the threads started below
    runs = [(name, n) for name in ("noltcrypt", "pyca", "processes") for n in (1, 8)]
    results = {run: [] for run in runs}
    for name in ("noltcrypt", "pyca"):
        threads_throughput(ours if name == "noltcrypt" else pyca, 8, 0.2)  # warm
    for _ in range(repetitions):
        random.shuffle(runs)
        for name, n in runs:
            if name == "processes":
                results[(name, n)].append(process_throughput(n, 1.0))
                continue
            f = ours if name == "noltcrypt" else pyca
            results[(name, n)].append(threads_throughput(f, n, 1.0))
    return {f"{name}/{n}": summary(v) for (name, n), v in results.items()}


def import_time(repetitions):
    """Whole-process milliseconds that `import noltcrypt` adds, and -X importtime's figure."""
    python = sys.executable
    quiet = {"stdout": subprocess.DEVNULL, "check": True}
    runs = {"pass": [python, "-c", "pass"], "import": [python, "-c", "import noltcrypt"]}
    times = {name: [] for name in runs}
    for name, command in runs.items():  # warm the page cache
        subprocess.run(command, **quiet)
    for _ in range(repetitions):
        for name in random.sample(list(runs), len(runs)):
            start = time.perf_counter()
            subprocess.run(runs[name], **quiet)
            times[name].append((time.perf_counter() - start) * 1e3)
    cumulative = []
    for _ in range(repetitions):
        err = subprocess.run([python, "-X", "importtime", "-c", "import noltcrypt"],
                             capture_output=True, check=True).stderr.decode()
        for line in err.splitlines():
            fields = [f.strip() for f in line.split("|")]
            if len(fields) == 3 and fields[2] == "noltcrypt":
                cumulative.append(int(fields[1]) / 1e3)
    return {"process_pass_ms": summary(times["pass"]), "process_import_ms": summary(times["import"]),
            "added_ms": statistics.median(times["import"]) - statistics.median(times["pass"]),
            "importtime_cumulative_ms": summary(cumulative), "python": python}


def quietest(cpus, seconds=1.0):
    """`cpus`, least busy first, from /proc/stat over `seconds`."""
    def busy():
        ticks = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    values = [int(v) for v in fields]
                    ticks[int(name[3:])] = (sum(values), values[3] + values[4])  # idle, iowait
        return ticks
    before = busy()
    time.sleep(seconds)
    after = busy()
    def load(cpu):
        total = after[cpu][0] - before[cpu][0]
        return 1 - (after[cpu][1] - before[cpu][1]) / total if total else 1
    return sorted(cpus, key=load)


def cpu_info():
    model, flags = "", set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            key, _, value = line.partition(":")
            if key.strip() == "model name" and not model:
                model = value.strip()
            elif key.strip() == "flags" and not flags:
                flags = set(value.split())
    wanted = ["aes", "pclmulqdq", "avx2", "avx512f", "avx512bw", "avx512vl", "avx512vbmi", "vaes",
              "vpclmulqdq"]
    return model, [f for f in wanted if f in flags]


def ratio_row(label, measured, baseline, goal, better_low=True, unit="time"):
    ratio = measured / baseline
    if goal is None:
        verdict = ""
    else:
        verdict = "pass" if (ratio <= goal if better_low else ratio >= goal) else "miss"
    goal_text = "" if goal is None else ("<= " if better_low else ">= ") + f"{goal:g}"
    return (label, measured, baseline, ratio, goal_text, verdict, unit)


def show(value, unit):
    if unit == "time":
        for scale, suffix in ((1e6, "ms"), (1e3, "µs")):
            if value >= scale:
                return f"{value / scale:.3g} {suffix}"
        return f"{value:.3g} ns"
    if unit == "rate":
        return f"{value:.3g}/s"
    return f"{value:.3g} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--sample-seconds", type=float, default=0.05)
    parser.add_argument("--json")
    args = parser.parse_args()

    # The machine is shared: the rows run on the CPUs of this process's set that were least
    # busy just before.
    allowed = quietest(sorted(os.sched_getaffinity(0)))
    one = {allowed[0]}
    eight = set(allowed[:8])
    load_before = os.getloadavg()
    os.sched_setaffinity(0, one)
    rows = {}
    for label, size in SIZES.items():
        seconds = args.sample_seconds * (4 if size >= 1 << 20 else 1)
        repetitions = args.repetitions if size < 1 << 20 else max(5, args.repetitions // 2)
        rows[label] = time_interleaved(candidates(size), repetitions, seconds)
    threads = thread_rows(max(5, args.repetitions // 3), eight)
    os.sched_setaffinity(0, one)
    imports = import_time(max(20, args.repetitions * 2))
    load_after = os.getloadavg()

    med = {label: {name: r["median"] for name, r in row.items()} for label, row in rows.items()}
    tmed = {name: r["median"] for name, r in threads.items()}
    table = [
        ratio_row("13 B round trip vs pyca AESGCM + os.urandom + base64", med["13 B"]["noltcrypt"],
                  med["13 B"]["pyca"], 0.5),
        ratio_row("13 B round trip vs Fernet", med["13 B"]["noltcrypt"], med["13 B"]["fernet"], 0.05),
        ratio_row("1 MiB round trip vs pyca", med["1 MiB"]["noltcrypt"], med["1 MiB"]["pyca"], 0.8),
        ratio_row("1 MiB round trips/s, 8 threads vs 1 (one Sealer)", tmed["noltcrypt/8"],
                  tmed["noltcrypt/1"], 5, better_low=False, unit="rate"),
        ("import noltcrypt (installed), added to the interpreter's start", imports["added_ms"],
         None, None, "<= 30 ms", "pass" if imports["added_ms"] <= 30 else "miss", "ms"),
        ratio_row("1 KiB round trip vs pyca", med["1 KiB"]["noltcrypt"], med["1 KiB"]["pyca"], None),
        ratio_row("1 KiB round trip vs Fernet", med["1 KiB"]["noltcrypt"], med["1 KiB"]["fernet"],
                  None),
        ratio_row("1 MiB round trip vs Fernet", med["1 MiB"]["noltcrypt"], med["1 MiB"]["fernet"],
                  None),
        ratio_row("for comparison: the same in 8 forked processes vs 1 (no GIL shared)",
                  tmed["processes/8"], tmed["processes/1"], None, better_low=False, unit="rate"),
        ratio_row("the same for pyca: 1 MiB round trips/s, 8 threads vs 1", tmed["pyca/8"],
                  tmed["pyca/1"], None, better_low=False, unit="rate"),
    ]
    model, flags = cpu_info()
    backend = default_backend().openssl_version_text()
    print(f"Python module benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: "
          f"{model}, {os.cpu_count()} logical CPUs ({', '.join(flags)}); Python "
          f"{platform.python_version()}, noltcrypt {noltcrypt.__version__}, pyca cryptography "
          f"with {backend}; single-thread rows pinned to CPU {min(one)}, thread rows to CPUs "
          f"{','.join(map(str, sorted(eight)))}; load average {load_before[0]:.1f} before, "
          f"{load_after[0]:.1f} after; medians of {args.repetitions} interleaved samples "
          f"(1 MiB: {max(5, args.repetitions // 2)}; threads: {max(5, args.repetitions // 3)}).\n")
    print("| Target | measured | baseline | ratio | goal | result |")
    print("|---|---|---|---|---|---|")
    for label, measured, baseline, ratio, goal, verdict, unit in table:
        if baseline is None:
            print(f"| {label} | {show(measured, unit)} | | | {goal} | {verdict} |")
        else:
            print(f"| {label} | {show(measured, unit)} | {show(baseline, unit)} | {ratio:.3g} | "
                  f"{goal} | {verdict} |")
    print("\n| round trip | noltcrypt | pyca | fernet |  (median per call; range of samples)")
    print("|---|---|---|---|")
    for label, row in rows.items():
        cells = [f"{show(r['median'], 'time')} ({show(r['min'], 'time')}-"
                 f"{show(r['max'], 'time')})" for r in (row[n] for n in ("noltcrypt", "pyca",
                                                                          "fernet"))]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print(f"\nimport: -X importtime's cumulative figure for noltcrypt "
          f"{imports['importtime_cumulative_ms']['median']:.2f} ms (median); whole process "
          f"{imports['process_import_ms']['median']:.1f} ms with it, "
          f"{imports['process_pass_ms']['median']:.1f} ms without ({imports['python']}).")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"round_trips_ns": rows, "threads_per_s": threads, "import": imports,
                       "cpu": model, "flags": flags, "load": [load_before, load_after]}, out,
                      indent=1)


if __name__ == "__main__":
    main()
