#!/usr/bin/env python3
"""Mutation check of the PTX run: one instruction of a kernel's PTX changed
(a carry primitive without its carry, a borrow dropped, a rounding mode, the
sieve's reciprocal multiply) must make that kernel's cases fail. Exits 0
when every mutation is caught.

  mutation.py --ptx build-cuda/ptx/compute_75.txt [--ptx ...] --reference build-ptx/ptx_reference
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx  # noqa: E402
import run  # noqa: E402

# (kernel: a row's display name or a sieve kernel's name, instruction regex,
# replacement, thread order, what it models). Each is tried at the kernel's
# matching instructions in order until one makes a case fail: some sites are
# absorbed by design (a Barrett quotient estimate's low words, a float
# estimate's rounding), so one site alone would say more about the site than
# about the run.
MUTATIONS = [
    ("barrett79_mul32", r"\baddc\.cc\.u32\b", "add.cc.u32", "forward", "carry-in of a carry primitive dropped"),
    ("barrett92_mul32", r"\bsubc\.cc\.u32\b", "sub.cc.u32", "forward", "borrow-in of a subtraction dropped"),
    ("71bit_mul24", r"\bcvt\.rzi\.u32\.f32\b", "cvt.rni.u32.f32", "forward",
     "float quotient converted rounding to nearest instead of toward zero"),
    ("barrett76_mul32_gs", r"\bbar\.sync\s+0\b", "membar.cta", "reversed", "a barrier removed"),
    ("SegSieve", r"\bmul\.hi\.u32\b", "mul.lo.u32", "forward", "reciprocal multiply of the block offset"),
]
MAX_SITES = 16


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
                raise IndexError(nth)
            h = hits[nth]
            text = text[:body + h.start()] + replacement + text[body + h.end():]
            mutate.last = h.group(0)
            done = True
        out.append(text)
    if not done:
        raise SystemExit("no PTX entry " + entry)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ptx", action="append", required=True)
    ap.add_argument("--reference", required=True, help="the CPU-device build's ptx_reference")
    args = ap.parse_args()
    shared = run.class_run_shared_bytes(args.reference)
    rows = {r["name"]: r for r in run.kernel_rows()}
    table = run.selftest_cases()
    missed = 0
    for lst in args.ptx:
        target_name, texts = run.read_ptx_list(lst)
        clean = run.Target(target_name, texts)
        for kernel, pattern, replacement, order, what in MUTATIONS:
            if kernel in rows:
                row = rows[kernel]
                entry = run.entry_of(row, clean.module)
                cases = run.tf_cases(row, table, False)
                runner = (lambda t, c, row=row, order=order: run.run_tf(t, row, c, order, shared))
            else:
                entry = run.entry_named(clean.module, kernel)
                cases = [run.SIEVE_SAMPLE]
                runner = (lambda t, c, order=order: run.run_sieve(t, c, order, args.reference))
            caught_at, failure = None, ""
            for nth in range(MAX_SITES):
                try:
                    mutated = mutate(texts, entry, pattern, replacement, nth)
                except IndexError:
                    break
                target = run.Target(target_name, mutated)
                for c in cases:
                    try:
                        wrong = runner(target, c)
                    except ptx.PtxError as e:
                        wrong = "fault: %s" % e
                    if wrong:
                        caught_at, failure = nth, "%s: %s" % (c["label"], wrong.splitlines()[0][:160])
                        break
                if caught_at is not None:
                    break
            missed += caught_at is None
            print("%-7s %-11s %-19s %s (%s -> %s): %s" % (
                "caught" if caught_at is not None else "MISSED", target_name, kernel, what,
                getattr(mutate, "last", pattern), replacement,
                "at match %d\n        %s" % (caught_at, failure) if caught_at is not None
                else "at none of the first %d matches" % MAX_SITES), flush=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
