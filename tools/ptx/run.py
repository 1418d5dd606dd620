#!/usr/bin/env python3
"""Runs the CUDA build's PTX of korvex's kernels in the PTX interpreter.

Every trial-factoring kernel of the kernel table, with k tables or sieve bits
set up as the class runs do, against Python's pow over every candidate of the
launch; the three GPU-sieve kernels and the dialect probe against the CPU
device's run of the same kernels (ptx_reference); SegSieve's bits also
against a plain sieve. Prints a table kernel x target x cases passed.

  run.py --ptx build-cuda/ptx/compute_75.txt --ptx build-cuda/ptx/compute_120.txt \\
         --reference build/ptx_reference [--set sample|full] [--shard I/N] [--only REGEX]
"""
import argparse
import multiprocessing
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ptx  # noqa: E402
import korvex_sources  # noqa: E402
from korvex_sources import kernel_rows, starting_power  # noqa: E402,F401

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")
NUM_CLASSES = korvex_sources.param("NUM_CLASSES")
THREADS = korvex_sources.param("THREADS_PER_BLOCK")
RES_WORDS = korvex_sources.param("RES_WORDS")
RES_SLOTS = korvex_sources.param("RES_MAX_FACTORS")
PROCESS_BITS = 8192        # the smallest GPUSieveProcessSize: most blocks per candidate
GS_SETTING_PRIMES = korvex_sources.setting_default("GPUSievePrimes")


# ---- what the sources say ---------------------------------------------------

def read(path):
    with open(os.path.join(SRC, path)) as f:
        return f.read()


def entry_of(row, module):
    """The .entry of a row: the input's entry point around the family's test."""
    point = {"k_table": "ktab_kernel", "sieve_bits": "gs_kernel"}[row["input"]]
    test = row["family"].split("_")[0] + "_test"
    pat = re.compile(r"^_Z%d%sI.*%d%sILi%dEE" % (len(point), point, len(test), test, row["n"]))
    found = [k for k in module.kernels if pat.match(k)]
    if len(found) != 1:
        raise ptx.PtxError("kernel %s: %d PTX entries match %s" % (row["name"], len(found), pat.pattern))
    return found[0]


def entry_named(module, name):
    found = [k for k in module.kernels if re.match(r"_Z%d%s\w*$" % (len(name), name), k)]
    if len(found) != 1:
        raise ptx.PtxError("%d PTX entries named %s" % (len(found), name))
    return found[0]


def selftest_cases():
    """(exponent, bit level, k) of every self-test row, in table order."""
    text = read("selftest/selftest_cases.cpp")
    return [(int(a), int(b), int(c)) for a, b, c in
            re.findall(r"\{(\d+)u,\s*(-?\d+),\s*(\d+)ull\}", text)]


def gs_block_bits():
    m = re.search(r"GS_BLOCK_BITS\s*=\s*(\d+)", read("sieve/gpusieve_kernels.h"))
    return int(m.group(1))


# ---- host side of a launch, as the class runs set it up ---------------------

def words(value, count, bits):
    mask = (1 << bits) - 1
    return [(value >> (bits * i)) & mask for i in range(count)]


def pack(ws):
    return b"".join((w & 0xFFFFFFFF).to_bytes(4, "little") for w in ws)


def is_factor(p, q):
    return q > 1 and pow(2, p, q) == 1


def expected_reports(row, p, ks):
    lo, hi = 1 << row["exact_lo_bits"], 1 << row["exact_hi_bits"]
    return sorted({q for q in (2 * k * p + 1 for k in ks) if lo <= q < hi and is_factor(p, q)})


def check_res(row, res, want):
    """'' when RES holds exactly the expected reports, else what is wrong."""
    bits = row["result_word_bits"]
    filled = min(res[0], RES_SLOTS)
    got = []
    for j in range(filled):
        d2, d1, d0 = res[1 + 3 * j:4 + 3 * j]
        got.append(d0 | d1 << bits | d2 << 2 * bits)
    if res[0] != len(want) or len(set(got)) != len(got) or not set(got) <= set(want):
        return "count %d, slots %s; expected %d: %s" % (res[0], got, len(want), want)
    if any(res[i] != canary(i) for i in range(1 + 3 * filled, RES_WORDS)):
        return "a word of RES beyond the filled slots was written: %s" % res
    return ""


def canary(i):
    return 0xC0DE0000 + i


class Target:
    def __init__(self, name, texts):
        self.name = name
        self.module = ptx.Module(texts)
        self.compiled = {}

    def kernel(self, entry):
        if entry not in self.compiled:
            self.compiled[entry] = ptx.Compiled(self.module.kernels[entry], self.module)
        return self.compiled[entry]


def run_tf(target, row, case, order, shared_bytes):
    """One launch of a trial-factoring kernel; '' when its reports are exactly right."""
    p, l = case["p"], case["l"]
    shiftcount, e = starting_power(p, l)
    dev = ptx.Device()
    res = dev.alloc(4 * RES_WORDS, pack([0] + [canary(i) for i in range(1, RES_WORDS)]), "RES")
    w24 = row["result_word_bits"] == 24
    k_base = case["k_base"]
    k_words = pack(words(k_base, 3, 24 if w24 else 32))
    b_words = pack(words(1 << e, 6, 24 if w24 else 32))
    if row["input"] == "k_table":
        table = case["table"]
        tab = dev.alloc(4 * len(table), pack(table), "k_tab")
        params = [p, k_words, tab, shiftcount, b_words, res, l - 63]
        grid = len(table) // THREADS
        ks = [k_base + NUM_CLASSES * n for n in table]
        shared = 0
    else:
        bits = case["bits"]
        grid = len(bits) // PROCESS_BITS
        data = bytearray(len(bits) // 8)
        for i, b in enumerate(bits):
            data[i >> 3] |= b << (i & 7)
        arr = dev.alloc(len(data), bytes(data), "bit_array")
        params = [p, k_words, arr, PROCESS_BITS, shiftcount, b_words, res, l - 63]
        ks = [k_base + NUM_CLASSES * i for i, b in enumerate(bits) if b]
        shared = shared_bytes
    kern = target.kernel(entry_of(row, target.module))
    ptx.launch(kern, dev, grid, THREADS, params, shared, order,
               seed=zlib.crc32(repr((row["id"], case["label"], order)).encode()))
    return check_res(row, dev.words(res, RES_WORDS), expected_reports(row, p, ks))


# ---- cases ---------------------------------------------------------------

def k_range(p, l):
    """k_min (rounded down to a multiple of NUM_CLASSES) and k_max of stage l .. l + 1."""
    k_min = (1 << l) // (2 * p) // NUM_CLASSES * NUM_CLASSES
    k_max = ((1 << (l + 1)) - 1) // (2 * p)
    return k_min, k_max


def ktab_case(label, p, l, k, block, thread, grid, past_kmax=False, shift=0):
    """A k table as the CPU sieve fills it: k_base a member of k's class,
    ascending entries starting above 0, the candidate k (moved by `shift`
    class members) at (block, thread). past_kmax: a class's last table, whose
    entries after k run past the stage's k_max (when 32-bit entries reach)."""
    k_max = k_range(p, l)[1]
    k += NUM_CLASSES * shift
    first = min(3, k // NUM_CLASSES)
    pos = min(block * THREADS + thread, k // NUM_CLASSES - first)
    k_base = k - NUM_CLASSES * (first + pos)
    size = grid * THREADS
    table = [first + i for i in range(pos + 1)]
    rest = size - len(table)
    n_end = (k_max - k_base) // NUM_CLASSES + 40
    if past_kmax and n_end < 1 << 32:
        step = max(1, (n_end - table[-1]) // rest)
        table += [table[-1] + step * (i + 1) for i in range(rest)]
    elif past_kmax:  # too far for one table: the last table of the class without k
        k_base = k_max - NUM_CLASSES * (size // 2)
        k_base -= (k_base - k) % NUM_CLASSES
        table = [first + i for i in range(size)]
    else:
        table += [table[-1] + i + 1 for i in range(rest)]
    return dict(label=label, p=p, l=l, k_base=k_base, table=table)


def plain_sieve_bits(p, k_base, n, primes):
    """Survivors of positions 0 .. n-1 (k = k_base + 4620 i) after the primes."""
    bits = bytearray(b"\x01") * n
    step = 2 * p * NUM_CLASSES
    for P in primes:
        if P == p:
            continue
        first = (-(2 * p * k_base + 1)) * pow(step % P, -1, P) % P
        bits[first::P] = bytes(len(range(first, n, P)))
    return bits


_PRIMES = {}


def first_primes(count):
    if count not in _PRIMES:
        limit = 64
        while True:
            sieve = bytearray(b"\x01") * limit
            sieve[0:2] = b"\x00\x00"
            for i in range(2, int(limit ** 0.5) + 1):
                if sieve[i]:
                    sieve[i * i::i] = bytes(len(range(i * i, limit, i)))
            ps = [i for i in range(limit) if sieve[i]]
            if len(ps) >= count:
                _PRIMES[count] = ps[:count]
                break
            limit *= 2
    return _PRIMES[count]


def gs_case(label, p, l, k, block, pos, grid, past_kmax=False, shift=0):
    """The sieve bits of `grid` blocks whose bit (block, pos) stands for k
    (moved by `shift` members); past_kmax: the last block holds the stage's
    k_max, with bits beyond it."""
    k_min, k_max = k_range(p, l)
    i_f = min(block * PROCESS_BITS + pos, (k - k_min) // NUM_CLASSES)
    k_base = k - NUM_CLASSES * i_f + NUM_CLASSES * shift
    if past_kmax:
        i_max = (k_max - k_base) // NUM_CLASSES
        k_base += NUM_CLASSES * max(0, i_max - (grid * PROCESS_BITS - 100))
    primes = [P for P in first_primes(GS_SETTING_PRIMES)[5:] if P < p]
    bits = plain_sieve_bits(p, k_base, grid * PROCESS_BITS, primes)
    return dict(label=label, p=p, l=l, k_base=k_base, bits=bits)


def tf_cases(row, table, full):
    """The cases of one kernel: self-test rows at the bottom and the top of its exact range."""
    usable = [c for c in table if row["exact_lo_bits"] <= c[1] and c[1] + 1 <= row["exact_hi_bits"]
              and 2 * c[2] * c[0] + 1 < 1 << 96]
    lo_l = min(c[1] for c in usable)
    hi_l = max(c[1] for c in usable)
    bottom = [c for c in usable if c[1] == lo_l]
    top = [c for c in usable if c[1] == hi_l]
    make = ktab_case if row["input"] == "k_table" else gs_case
    cases = [
        make("bottom row, block 0 first thread", *bottom[0], 0, 0, 1),
        make("top row, block 1", *top[-1], 1, 201, 2),
        make("bottom row, block 1, last table past k_max", *bottom[-1], 1, 77, 2, past_kmax=True),
        make("top row, no factor in the launch", *top[0], 0, 0, 1, shift=-3000),
    ]
    if full:
        extra = [c for c in usable if c not in (bottom[0], top[-1])]
        rng = random.Random(row["id"])
        for c in rng.sample(extra, min(4, len(extra))):
            cases.append(make("row of level %d, factor mid-block" % c[1], *c, 0, rng.randrange(256), 1))
    return cases


# ---- the sieve kernels and the probe against the CPU device -----------------

def reference_dump(reference, args):
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        path = f.name
    try:
        r = subprocess.run([reference] + [str(a) for a in args] + [path], capture_output=True, text=True)
        if r.returncode != 0:
            raise ptx.PtxError("ptx_reference %s failed: %s" % (args, r.stderr.strip()))
        with open(path, "rb") as f:
            data = f.read()
    finally:
        os.unlink(path)
    out, i = {}, 0
    while i < len(data):
        j = data.index(b"\n", i)
        name, n = data[i:j].decode().split()
        if name in ("primes", "rows"):
            out[name] = int(n)
            i = j + 1
        else:
            out[name] = data[j + 1:j + 1 + int(n)]
            i = j + 1 + int(n)
    return out


def class_run_shared_bytes(reference):
    """The sieve-bit kernels' dynamic shared memory as the class run sizes it."""
    return int(subprocess.run([reference, "gs-shared", str(GS_SETTING_PRIMES), str(PROCESS_BITS)],
                              capture_output=True, text=True, check=True).stdout)


def first_difference(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return "first difference at byte %d (0x%02x, CPU device 0x%02x)" % (i, a[i], b[i])
    return "" if len(a) == len(b) else "sizes %d and %d" % (len(a), len(b))


def run_sieve(target, case, order, reference):
    p, k_base, primes_setting, blocks = case["p"], case["k_base"], case["primes"], case["blocks"]
    block_bits = gs_block_bits()
    bits = blocks * block_bits
    ref = reference_dump(reference, ["sieve", primes_setting, p, k_base, bits])
    rows = ref["rows"]
    dev = ptx.Device()
    rng = random.Random(p)
    rowinfo = dev.alloc(len(ref["rowinfo_uploaded"]), ref["rowinfo_uploaded"], "rowinfo")
    pinfo = dev.alloc(len(ref["pinfo_uploaded"]), ref["pinfo_uploaded"], "pinfo")
    sieve_bytes = (bits + (1 << 20) - 1) >> 20 << 20 >> 3
    arr = dev.alloc(sieve_bytes, rng.randbytes(sieve_bytes), "bit_array")
    seed = zlib.crc32(repr((p, order)).encode())
    m = target.module
    ptx.launch(target.kernel(entry_named(m, "CalcModularInverses")), dev, rows + 1, THREADS,
               [p, rowinfo], 0, order, seed)
    diff = first_difference(dev.read(rowinfo, len(ref["rowinfo"])), ref["rowinfo"])
    if diff:
        return "CalcModularInverses: rowinfo differs from the CPU device's, " + diff
    ptx.launch(target.kernel(entry_named(m, "CalcBitToClear")), dev, rows + 1, THREADS,
               [p, pack(words(k_base, 3, 32)), rowinfo, pinfo], 0, order, seed)
    diff = first_difference(dev.read(pinfo, len(ref["pinfo"])), ref["pinfo"])
    if diff:
        return "CalcBitToClear: pinfo differs from the CPU device's, " + diff
    ptx.launch(target.kernel(entry_named(m, "SegSieve")), dev, blocks, THREADS, [arr, pinfo, rows],
               0, order, seed)
    got = dev.read(arr, bits // 8)
    diff = first_difference(got, ref["bits"])
    if diff:
        return "SegSieve: bits differ from the CPU device's, " + diff
    d = 54 + 256 * rows
    primes = first_primes(d)[5:]
    want = plain_sieve_bits(p, k_base, bits, primes)
    for i in range(bits):
        if (got[i >> 3] >> (i & 7)) & 1 != want[i]:
            return "SegSieve: position %d differs from the plain sieve" % i
    # a few positions of block 1 and beyond by trial division with every sieving prime
    for i in random.Random(k_base).sample(range(block_bits, bits), 24):
        q = 2 * p * (k_base + NUM_CLASSES * i) + 1
        if ((got[i >> 3] >> (i & 7)) & 1) != all(q % P for P in primes):
            return "SegSieve: position %d is wrong by trial division" % i
    return ""


def run_probe(target, case, order, reference):
    blocks, threads = case["blocks"], case["threads"]
    ref = reference_dump(reference, ["probe", blocks, threads])
    dev = ptx.Device()
    rng = random.Random(blocks * threads)
    n = blocks * threads
    a_in = dev.alloc(4 * n, ref["in"], "in")
    a_sw = dev.alloc(4 * n, rng.randbytes(4 * n), "swapped")
    a_sums = dev.alloc(4 * blocks, rng.randbytes(4 * blocks), "block_sums")
    a_cnt = dev.alloc(8, bytes(8), "counters")
    buffers = b"".join(a.to_bytes(8, "little") for a in (a_in, a_sw, a_sums, a_cnt, a_cnt + 4))
    ptx.launch(target.kernel(entry_named(target.module, "korvex_probe")), dev, blocks, threads,
               [buffers], 4 * threads, order, seed=n)
    for name, addr, size in (("swapped", a_sw, 4 * n), ("block_sums", a_sums, 4 * blocks),
                             ("counters", a_cnt, 8)):
        diff = first_difference(dev.read(addr, size), ref[name])
        if diff:
            return "%s differs from the CPU device's, %s" % (name, diff)
    return ""


# ---- jobs ----------------------------------------------------------------

# GPUSievePrimes 12598: the packed rows, the plain row and the leader of delta
# group 2; block 1 is where the block offset's reduction matters
SIEVE_SAMPLE = dict(label="GPUSievePrimes 12598, 2 blocks", p=66362159, k_base=4620 * 99999 + 3061,
                    primes=12598, blocks=2)


def build_jobs(rows, full):
    """(kernel name, case label, cost estimate, runner(target, order, ref, shared)) per case."""
    table = selftest_cases()
    jobs = []
    for row in rows:
        for case in tf_cases(row, table, full):
            blocks = len(case["table"]) // THREADS if "table" in case else 8 * len(case["bits"]) // PROCESS_BITS
            jobs.append((row["name"], case["label"], blocks,
                         lambda t, o, ref, sh, row=row, case=case: run_tf(t, row, case, o, sh)))
    sieve_cases = [SIEVE_SAMPLE]
    if full:
        sieve_cases.append(dict(label="GPUSievePrimes 82486, 2 blocks", p=1055167, k_base=4620 * 3 + 601,
                                primes=82486, blocks=2))
    for case in sieve_cases:
        jobs.append(("GPU sieve kernels", case["label"], 20,
                     lambda t, o, ref, sh, case=case: run_sieve(t, case, o, ref)))
    for blocks, threads in ((3, 128), (1, 1024)):
        case = dict(blocks=blocks, threads=threads)
        jobs.append(("dialect probe", "%d blocks of %d threads" % (blocks, threads), 1,
                     lambda t, o, ref, sh, case=case: run_probe(t, case, o, ref)))
    return jobs


_STATE = {}


def run_shard(part):
    """Runs shard I of N of _STATE's work: (results, failures, launches, CPU seconds)."""
    shard, shards = part
    work = _STATE["work"]
    loads = [0] * shards  # shards of about equal cost: greedy by cost
    mine = []
    for i, item in sorted(enumerate(work), key=lambda x: -x[1][1][2]):
        s = loads.index(min(loads))
        loads[s] += item[1][2]
        if s == shard:
            mine.append((i, item))
    mine.sort()
    results, failures = {}, 0
    t_start = time.process_time()
    for _, (t, (name, label, _, runner), order) in mine:
        t0 = time.process_time()
        try:
            wrong = runner(t, order, _STATE["reference"], _STATE["shared"])
        except ptx.PtxError as e:
            wrong = "fault: %s" % e
        ok = not wrong
        failures += not ok
        r = results.setdefault((name, t.name), [0, 0])
        r[0] += ok
        r[1] += 1
        print("%s  %-20s %-12s %-9s %-45s %5.1f s%s" % ("pass" if ok else "FAIL", name, t.name, order, label,
                                                       time.process_time() - t0, "" if ok else "\n      " + wrong),
              flush=True)
    return results, failures, len(mine), time.process_time() - t_start


def read_ptx_list(lst):
    """(target name, PTX texts) of a list file build-cuda/ptx/compute_N.txt."""
    texts = []
    with open(lst) as f:
        for path in filter(None, (x.strip() for x in f)):
            with open(path) as g:
                texts.append(g.read())
    arch = re.search(r"compute_(\d+)", os.path.basename(lst))
    return ("compute_" + arch.group(1) if arch else lst), texts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ptx", action="append", required=True,
                    help="a list of PTX files (build-cuda/ptx/compute_N.txt), once per target")
    ap.add_argument("--reference", required=True, help="the CPU-device build's ptx_reference")
    ap.add_argument("--set", choices=("sample", "full"), default="sample",
                    help="sample: every kernel, its cases spread over the thread orders; "
                         "full: more rows, every case in every thread order")
    ap.add_argument("--shard", default="0/1", help="I/N: the I-th of N shards of the jobs")
    ap.add_argument("--only", default="", help="only kernels whose name matches this regex")
    ap.add_argument("--jobs", type=int, default=1, help="processes to spread the shard over")
    args = ap.parse_args()
    shard, shards = map(int, args.shard.split("/"))
    full = args.set == "full"

    targets = []
    for lst in args.ptx:
        name, texts = read_ptx_list(lst)
        targets.append(Target(name, texts))
    rows = kernel_rows()
    jobs = [(t, j) for j in build_jobs(rows, full) for t in targets
            if re.search(args.only, j[0])]
    # every (kernel, target) gets its cases in rotating thread orders; full: all orders each
    work = []
    counter = {}
    for t, j in jobs:
        key = (j[0], t.name)
        if full:
            orders = ptx.ORDERS
        else:
            orders = [ptx.ORDERS[counter.get(key, 0) % len(ptx.ORDERS)]]
        counter[key] = counter.get(key, 0) + 1
        for o in orders:
            work.append((t, j, o))
    _STATE.update(work=work, reference=args.reference, shared=class_run_shared_bytes(args.reference))
    if args.jobs > 1:  # shards of this shard, in forked processes that share the parsed PTX
        parts = [(shard * args.jobs + j, shards * args.jobs) for j in range(args.jobs)]
        with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
            outcomes = pool.map(run_shard, parts)
    else:
        outcomes = [run_shard((shard, shards))]
    results, failures, launches, cpu = {}, 0, 0, 0.0
    for r, f, n, c in outcomes:
        for key, (ok, total) in r.items():
            cell = results.setdefault(key, [0, 0])
            cell[0] += ok
            cell[1] += total
        failures, launches, cpu = failures + f, launches + n, cpu + c
    names = [r["name"] for r in rows] + ["GPU sieve kernels", "dialect probe"]
    print("\n%-22s" % "kernel" + "".join("%14s" % t.name for t in targets))
    for n in names:
        cells = [results.get((n, t.name)) for t in targets]
        if any(cells):
            print("%-22s" % n + "".join("%14s" % ("%d/%d" % tuple(c) if c else "-") for c in cells))
    print("\n%d launches, %d failed, %.1f s CPU" % (launches, failures, cpu))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
