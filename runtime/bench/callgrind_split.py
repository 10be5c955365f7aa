#!/usr/bin/env python3
"""Splits a callgrind profile of the control cycle benchmark into parts.

Reads the callgrind output files of one run, one profile part per measured
cycle (the benchmark collects only inside the cycles and dumps after each),
and prints the instructions per cycle (median and worst part) and, over all
parts, the split: in total, inside SQLite (every call
from outside libsqlite3 into it, inclusive: parsing, the B-tree, the pager and
the C library calls SQLite makes), inside the platform stand-in (the file
based process image and retain memory that replace WAGO's libraries) and the
rest, the cycle's own logic. Then the scaling to a 600 MHz Cortex-A8.

    callgrind_split.py CALLGRIND_OUT...
"""
import re
import sys

A8_HZ = 600e6
ARM_FACTORS = (1.2, 1.5)  # ARM (Thumb-2/A32) instructions per x86-64 instruction
A8_IPC = (0.6, 1.0)       # instructions per clock of the in-order Cortex-A8
BUDGET_S = 0.05           # 5 % of the one-second cycle

NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


class Names:
    """callgrind's name compression: "(id) name" defines, "(id)" refers."""

    def __init__(self):
        self.by_id = {}

    def get(self, text):
        m = NAMED.match(text)
        if not m:
            return text
        if m.group(2) is not None:
            self.by_id[m.group(1)] = m.group(2)
        return self.by_id.get(m.group(1), "?")


def is_sqlite(ob):
    return "libsqlite3" in ob


def is_unknown(ob):
    # PLT stubs and trampolines inside a library show as "???": a call from
    # one of them is already part of the call that reached it.
    return ob in ("", "???")


def is_standin(fn):
    return fn.startswith("kelva::platform::")


def parse(path):
    obs, fns = Names(), Names()
    ob = fn = ""
    cob = cfn = None
    in_call = False
    total = sqlite = standin = 0
    by_object = {}
    entries = {}  # SQLite entry point -> inclusive instructions
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line.startswith("ob="):
                ob = obs.get(line[3:])
            elif line.startswith("fn="):
                fn = fns.get(line[3:])
            elif line.startswith("cob="):
                cob = obs.get(line[4:])
            elif line.startswith("cfn="):
                cfn = fns.get(line[4:])
            elif line.startswith("calls="):
                in_call = True
            elif line[0] in "0123456789+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    callee_ob = cob if cob is not None else ob
                    callee_fn = cfn or ""
                    if is_unknown(ob):
                        pass
                    elif is_sqlite(callee_ob) and not is_sqlite(ob):
                        sqlite += cost
                        entries[callee_fn] = entries.get(callee_fn, 0) + cost
                    elif (is_standin(callee_fn) and not is_standin(fn)
                          and not is_sqlite(ob)):
                        standin += cost
                    in_call = False
                    cob = cfn = None
                else:
                    total += cost
                    by_object[ob] = by_object.get(ob, 0) + cost
    return total, sqlite, standin, by_object, entries


def add(into, part):
    for k, v in part.items():
        into[k] = into.get(k, 0) + v


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    parts = []
    total = sqlite = standin = 0
    by_object, entries = {}, {}
    for path in sys.argv[1:]:
        t, sq, st, ob, en = parse(path)
        if t == 0:
            continue  # the part dumped at exit, outside any cycle
        parts.append(t)
        total, sqlite, standin = total + t, sqlite + sq, standin + st
        add(by_object, ob)
        add(entries, en)
    if not parts:
        sys.exit("no instructions collected: was the benchmark built with valgrind's callgrind.h?")
    cycles = len(parts)
    parts.sort()
    per = total / cycles
    own = total - sqlite - standin
    print(f"callgrind  {total:,} instructions in {cycles} cycles")
    print(f"per cycle  mean {per:,.0f}  median {parts[cycles // 2]:,}  worst {parts[-1]:,}"
          " instructions (x86-64)")
    for name, value in (("sqlite", sqlite), ("stand-in", standin), ("own logic", own)):
        print(f"  {name:<9} {value / cycles:>12,.0f}  ({100.0 * value / total:4.1f} %)")
    print("sqlite entry points (inclusive):")
    for name, value in sorted(entries.items(), key=lambda kv: -kv[1])[:5]:
        print(f"  {value / cycles:>12,.0f}  {name}")
    print("by object (exclusive):")
    for name, value in sorted(by_object.items(), key=lambda kv: -kv[1])[:5]:
        print(f"  {value / cycles:>12,.0f}  {name}")
    print("Cortex-A8 at 600 MHz: time = instructions x ARM factor / (IPC x 600e6)")
    best = per * ARM_FACTORS[0] / (A8_IPC[1] * A8_HZ)
    worst = per * ARM_FACTORS[1] / (A8_IPC[0] * A8_HZ)
    print(f"  best  {per:,.0f} x {ARM_FACTORS[0]} / ({A8_IPC[1]} x 600e6) = {best * 1e3:.2f} ms"
          f" = {100 * best:.2f} % of the second")
    print(f"  worst {per:,.0f} x {ARM_FACTORS[1]} / ({A8_IPC[0]} x 600e6) = {worst * 1e3:.2f} ms"
          f" = {100 * worst:.2f} % of the second")
    peak = parts[-1] * ARM_FACTORS[1] / (A8_IPC[0] * A8_HZ)
    print(f"  worst cycle at the worst assumptions: {parts[-1]:,} x {ARM_FACTORS[1]} /"
          f" ({A8_IPC[0]} x 600e6) = {peak * 1e3:.2f} ms = {100 * peak:.2f} % of the second")
    budget = BUDGET_S * A8_IPC[0] * A8_HZ / ARM_FACTORS[1]
    print(f"  5 % of the second at the worst assumptions allows {budget:,.0f} x86-64 instructions")


if __name__ == "__main__":
    main()
