#!/usr/bin/env python3
"""Mutation check of the PTX run: one instruction of a kernel's PTX changed
(a carry primitive without its carry, a borrow dropped, a rounding mode, the
sieve's reciprocal multiply) must make that kernel's cases fail. Exits 0
when every mutation is caught.

  mutation.py --ptx build-cuda/ptx/compute_75.txt [--ptx ...]
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx  # noqa: E402
import run  # noqa: E402

# (kernel: a row's display name or a sieve kernel's name, instruction regex,
# replacement, which match in the kernel's body, what it models)
MUTATIONS = [
    ("barrett79_mul32", r"\baddc\.cc\.u32\b", "add.cc.u32", 0, "carry-in of a carry primitive dropped"),
    ("barrett92_mul32_gs", r"\bsubc\.cc\.u32\b", "sub.cc.u32", 0, "borrow-in of a subtraction dropped"),
    ("95bit_mul32", r"\bdiv\.rn\.f32\b", "div.rz.f32", 0, "float quotient estimate rounded toward zero"),
    ("SegSieve", r"\bmul\.hi\.u32\b", "mul.lo.u32", 0, "reciprocal multiply of the block offset"),
]


def mutate(texts, entry, pattern, replacement, nth):
    """The texts with the nth match of pattern inside entry's body replaced."""
    out, done = [], False
    for text in texts:
        m = re.search(r"\.entry\s+%s\s*\(" % re.escape(entry), text)
        if m and not done:
            body = text.index("{", m.end())
            end = re.search(r"\n\}", text[body:]).start() + body
            hits = list(re.finditer(pattern, text[body:end]))
            if len(hits) <= nth:
                raise SystemExit("%s: fewer than %d matches of %s" % (entry, nth + 1, pattern))
            h = hits[nth]
            text = text[:body + h.start()] + replacement + text[body + h.end():]
            done = True
        out.append(text)
    if not done:
        raise SystemExit("no PTX entry " + entry)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ptx", action="append", required=True)
    ap.add_argument("--reference", help="ptx_reference (needed for the sieve mutation)")
    args = ap.parse_args()
    rows = {r["name"]: r for r in run.kernel_rows()}
    table = run.selftest_cases()
    missed = 0
    for lst in args.ptx:
        target_name, texts = run.read_ptx_list(lst)
        clean = run.Target(target_name, texts)
        for kernel, pattern, replacement, nth, what in MUTATIONS:
            if kernel in rows:
                row = rows[kernel]
                entry = run.entry_of(row, clean.module)
                cases = run.tf_cases(row, table, False)
                runner = (lambda t, c, row=row: run.run_tf(t, row, c, "forward", SHARED))
            else:
                if not args.reference:
                    print("skipped (no --reference): %s in %s" % (what, kernel))
                    continue
                entry = run.entry_named(clean.module, kernel)
                cases = [dict(label="GPUSievePrimes 12598, 2 blocks", p=66362159, k_base=4620 * 99999 + 3061,
                              primes=12598, blocks=2)]
                runner = (lambda t, c: run.run_sieve(t, c, "forward", args.reference))
            target = run.Target(target_name, mutate(texts, entry, pattern, replacement, nth))
            failures = []
            for c in cases:
                try:
                    wrong = runner(target, c)
                except ptx.PtxError as e:
                    wrong = "fault: %s" % e
                if wrong:
                    failures.append("%s: %s" % (c["label"], wrong.splitlines()[0][:150]))
            caught = bool(failures)
            missed += not caught
            print("%-7s %-11s %-19s %s (%s -> %s): %d of %d cases fail%s" % (
                "caught" if caught else "MISSED", target_name, kernel, what, pattern.strip("\\b"),
                replacement, len(failures), len(cases), ("\n        " + failures[0]) if failures else ""))
    return 1 if missed else 0


# dynamic shared memory of the sieve-bit kernels: the guaranteed minimum share
SHARED = run.PROCESS_BITS * 22 * 4 // 100

if __name__ == "__main__":
    sys.exit(main())
