#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The PostgreSQL extension against pgcrypto, on a server that bench/postgres_bench.sh started.

Each measure is one whole statement, timed by psql (\\timing) in a session of its own, over
row-dependent inputs (lpad(i::text, 32, 'x') over generate_series) so that the planner folds
nothing, and summed (sum(length(...))) so that every row is sealed and opened. Repetitions of
all the measures run interleaved, in a new random order each round; medians and ranges are
reported, with the goals' ratios.

Usage: postgres_bench.py PSQL SOCKET PORT USER [--rows N] [--pgp-rows N] [--repetitions N]
                         [--json FILE]
"""
import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys

# work_mem: generate_series keeps its rows in memory rather than in a temporary file, so that
# no statement's time is disk traffic; jit: every statement runs the same way.
SERIAL = [
    "SET max_parallel_workers_per_gather = 0",
    "SET jit = off",
    "SET work_mem = '256MB'",
]
PARALLEL = [
    "SET jit = off",
    "SET parallel_setup_cost = 0",
    "SET parallel_tuple_cost = 0",
    "SET min_parallel_table_scan_size = 0",
    "SET parallel_leader_participation = off",  # the workers do all of it
]


def measures(rows, pgp_rows, aes_key, aes_iv):
    field = "lpad(i::text, 32, 'x')"
    series = f"generate_series(1, {rows}) i"
    key = f"'\\x{aes_key}'::bytea"
    iv = f"'\\x{aes_iv}'::bytea"
    return {
        "baseline": (rows, SERIAL, f"SELECT sum(length({field})) FROM {series}"),
        "noltcrypt": (rows, SERIAL,
                      f"SELECT sum(length(noltcrypt.open(noltcrypt.seal({field}, 'bench'), "
                      f"'bench'))) FROM {series}"),
        "noltcrypt_ad": (rows, SERIAL,
                         f"SELECT sum(length(noltcrypt.open(noltcrypt.seal({field}, 'bench', "
                         f"i::text), 'bench', i::text))) FROM {series}"),
        "encrypt_iv": (rows, SERIAL,
                       f"SELECT sum(length(decrypt_iv(encrypt_iv(convert_to({field}, 'UTF8'), "
                       f"{key}, {iv}, 'aes-cbc'), {key}, {iv}, 'aes-cbc'))) FROM {series}"),
        "pgp_sym": (pgp_rows, SERIAL,
                    f"SELECT sum(length(pgp_sym_decrypt(pgp_sym_encrypt({field}, 'a password'), "
                    f"'a password'))) FROM generate_series(1, {pgp_rows}) i"),
        # One worker: the same plan, with one worker allowed to start (the planner would
        # rather scan in the leader than plan one worker alone).
        "parallel_1": (rows, PARALLEL + ["SET max_parallel_workers_per_gather = 4",
                                         "SET max_parallel_workers = 1"],
                       "SELECT sum(length(noltcrypt.open(noltcrypt.seal(v, 'bench', id::text), "
                       "'bench', id::text))) FROM bench_rows"),
        "parallel_4": (rows, PARALLEL + ["SET max_parallel_workers_per_gather = 4"],
                       "SELECT sum(length(noltcrypt.open(noltcrypt.seal(v, 'bench', id::text), "
                       "'bench', id::text))) FROM bench_rows"),
    }


def psql(args, script):
    out = subprocess.run(args, input=script, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(f"postgres_bench: psql failed: {out.stderr.strip()}")
    return out.stdout


def run(args, settings, statement):
    """Seconds the statement took, as psql's \\timing saw it, and its result."""
    script = "\n".join(s + ";" for s in settings) + "\n\\timing on\n" + statement + ";\n"
    out = psql(args, script)
    times = re.findall(r"^Time: ([0-9.]+) ms", out, re.M)
    if not times:
        sys.exit(f"postgres_bench: no timing in {out!r}")
    return float(times[-1]) / 1000, out.splitlines()[0].strip()


def workers_launched(args, settings, statement):
    out = psql(args, "\n".join(s + ";" for s in settings) +
               "\nEXPLAIN (ANALYZE, FORMAT JSON, TIMING OFF, COSTS OFF) " + statement + ";\n")
    plan = json.loads(out)

    def find(node):
        if "Workers Launched" in node:
            return node["Workers Launched"]
        for child in node.get("Plans", []):
            found = find(child)
            if found is not None:
                return found
        return None

    return find(plan[0]["Plan"]) or 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("psql")
    parser.add_argument("socket")
    parser.add_argument("port")
    parser.add_argument("user")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--pgp-rows", type=int, default=10000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--json")
    opts = parser.parse_args()
    args = [opts.psql, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", opts.socket, "-p",
            opts.port, "-U", opts.user, "-d", "postgres"]

    # pgcrypto's key and IV: throwaway random bytes, in the SQL text as pgcrypto needs them.
    aes_key = os.urandom(32).hex()
    aes_iv = os.urandom(16).hex()
    table = measures(opts.rows, opts.pgp_rows, aes_key, aes_iv)
    psql(args, f"""
CREATE EXTENSION IF NOT EXISTS noltcrypt;
CREATE EXTENSION IF NOT EXISTS pgcrypto;
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows AS SELECT i AS id, lpad(i::text, 32, 'x') AS v
  FROM generate_series(1, {opts.rows}) i;
ALTER TABLE bench_rows SET (parallel_workers = 4);
VACUUM ANALYZE bench_rows;
""")
    for name in ("parallel_1", "parallel_4"):
        _, settings, statement = table[name]
        want = 1 if name == "parallel_1" else 4
        got = workers_launched(args, settings, statement)
        if got != want:
            sys.exit(f"postgres_bench: {name} launched {got} workers, not {want}")

    # Every result must be the sum it should be: each row did the work.
    expected = {name: str(rows * 32) for name, (rows, _, _) in table.items()}
    times = {name: [] for name in table}
    run(args, *table["noltcrypt"][1:])  # warm the server's caches once
    for _ in range(opts.repetitions):
        order = list(table)
        random.shuffle(order)
        for name in order:
            rows, settings, statement = table[name]
            seconds, result = run(args, settings, statement)
            if result != expected[name]:
                sys.exit(f"postgres_bench: {name} gave {result}, not {expected[name]}")
            times[name].append(seconds)

    med = {name: statistics.median(t) for name, t in times.items()}
    per_row = {name: med[name] / table[name][0] * 1e6 for name in table}

    def row_line(name, what):
        t = times[name]
        return (f"| {what} | {table[name][0]:,} | {med[name] * 1000:.0f} ms "
                f"({min(t) * 1000:.0f}-{max(t) * 1000:.0f}) | {per_row[name]:.2f} µs |")

    print(f"PostgreSQL: {opts.repetitions} repetitions interleaved, medians (ranges)\n")
    print("| statement | rows | time | per row |")
    print("|---|---|---|---|")
    for name, what in (("baseline", "lpad and sum alone"),
                       ("noltcrypt", "noltcrypt seal + open"),
                       ("noltcrypt_ad", "noltcrypt seal + open, row id as associated data"),
                       ("encrypt_iv", "pgcrypto encrypt_iv + decrypt_iv (aes-cbc)"),
                       ("pgp_sym", "pgcrypto pgp_sym_encrypt + pgp_sym_decrypt"),
                       ("parallel_1", "noltcrypt over a table, 1 parallel worker"),
                       ("parallel_4", "noltcrypt over a table, 4 parallel workers")):
        print(row_line(name, what))
    net = {name: per_row[name] - per_row["baseline"] for name in ("noltcrypt", "encrypt_iv")}
    goals = [
        ("seal + open per row vs encrypt_iv + decrypt_iv", per_row["noltcrypt"],
         per_row["encrypt_iv"], per_row["noltcrypt"] / per_row["encrypt_iv"], "<= 0.5",
         per_row["noltcrypt"] / per_row["encrypt_iv"] <= 0.5),
        ("the same, less lpad and sum alone (net)", net["noltcrypt"],
         net["encrypt_iv"], net["noltcrypt"] / net["encrypt_iv"], "(none)", None),
        ("pgp_sym_encrypt + decrypt per row vs seal + open", per_row["pgp_sym"],
         per_row["noltcrypt"], per_row["pgp_sym"] / per_row["noltcrypt"], ">= 100",
         per_row["pgp_sym"] / per_row["noltcrypt"] >= 100),
        ("1 worker vs 4 workers (time)", med["parallel_1"], med["parallel_4"],
         med["parallel_1"] / med["parallel_4"], ">= 3", med["parallel_1"] / med["parallel_4"] >= 3),
    ]
    print("\n| goal | measured | baseline | ratio | goal | result |")
    print("|---|---|---|---|---|---|")
    for what, a, b, ratio, goal, ok in goals:
        unit = "s" if "worker" in what else "µs"
        verdict = "" if ok is None else ("pass" if ok else "miss")
        print(f"| {what} | {a:.2f} {unit} | {b:.2f} {unit} | {ratio:.2f} | {goal} | {verdict} |")
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump({"times": times, "rows": {n: table[n][0] for n in table}}, f, indent=1)


if __name__ == "__main__":
    main()
