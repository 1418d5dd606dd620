#!/usr/bin/env python3
"""SASS throughput model of korvex's GPU kernels (no GPU needed).

Reads the SASS of the CUDA build (cuobjdump -sass -arch sm_XX) and prints,
per trial-factoring kernel: registers, spills, the hot loop's instruction mix,
modelled SM clocks per loop iteration and per candidate, candidates per second
per SM and GHz, and GHz-days/day per SM and GHz for two assignments.

The model (an upper bound: latency, dependencies, memory and scheduling
stalls are ignored):
  - per SM and clock (tools/gpu_rates.json, which bench/gpu_pipes rewrites
    with measured rates): issue 128 instructions; IMAD class 64 (IMAD.WIDE
    counts 2, IMAD.HI 1); integer ALU (IADD3, LOP3, SHF, LEA, ISETP, SEL, MOV
    and the like) 64; FP32 128; conversions, MUFU, POPC, FLO 16. A shared-
    memory atomic (ATOMS) takes 8 issue slots (the file's conservative
    figure and its source). Other instructions (memory, branches, barriers,
    uniform-datapath ops) take only an issue slot.
  - the report of a found factor (the code behind the last branch or exit
    before the global atomic that takes a result slot, up to that branch's
    target or the kernel's end) runs once per factor, not per candidate:
    charged 0 times.
  - a subroutine called only on the IEEE division's slow path (a call just
    after an FCHK, taken on its predicate) runs for operands the kernels never produce
    (denormal, infinite or huge quotients): charged 0 times.
  - a thread's cost is its slowest pipe; the SM runs 128 such thread-slots.
  - the hot loop is the innermost back-edge branch whose body holds the
    multiplies; it runs once per bit of the exponent below the starting power
    (korvex's starting_power; a loop the compiler unrolled counts per bit,
    its remainder copy as code outside the loop). Every other instruction of the kernel counts
    once per candidate, a called subroutine once per call site (times the
    loop's iterations when called inside the loop). NOPs and the trailing
    self-branch do not count.
  - a _gs kernel adds its sieve's cost per raw bit (SegSieve modelled the
    same way, its loops' trip counts from the default 82486-prime sieve's
    primes and SIMT warps: a warp runs as long as its longest lane) and 20
    instructions (integer ALU) per survivor for the candidate list.
  - survivors of the sieve: 19.5 % of the raw k (the same share for the
    k-table kernels, whose sieve runs on the CPU and costs the GPU nothing).
  - credit by korvex's own formula (engine/credit.cpp); 960 of 4620 classes.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import korvex_sources

ISSUE, IMAD, ALU, FP32, CVT = "issue", "imad", "alu", "fp32", "cvt"
RATE = {ISSUE: 128, IMAD: 64, ALU: 64, FP32: 128, CVT: 16}
ALU_OPS = {"IADD3", "IADD", "VIADD", "LOP3", "LOP", "SHF", "SHL", "SHR", "LEA", "ISETP", "SEL",
           "MOV", "PRMT", "IMNMX", "VIMNMX", "IABS", "PLOP3", "P2R", "R2P", "CS2R", "FSEL",
           "BMSK", "SGXT", "IADD32I", "LOP32I", "MOV32I"}
FP32_OPS = {"FADD", "FMUL", "FFMA", "FMNMX", "FSETP", "FSET", "HFMA2", "HADD2", "HMUL2",
            "FADD32I", "FMUL32I", "FFMA32I", "FSWZADD"}
CVT_OPS = {"MUFU", "I2F", "F2I", "F2F", "I2I", "FRND", "I2FP", "F2IP", "POPC", "FLO", "BREV",
           "FCHK"}
SURVIVOR_SHARE = 0.195
LIST_PER_SURVIVOR = 20
ASSIGNMENTS = [(81144083, 78, 79), (66362159, 70, 71)]
SLOW_PATH_SHARE = 0.0
RATES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gpu_rates.json")


# ---- the program's own facts, read from its source ---------------------------

# the test struct of each family in the kernels' symbols
FAMILY_TESTS = {"float_estimate": "float_test", "barrett": "barrett_test"}


def parse_kernel_table(text):
    """kernel_table.h -> its rows; a family this model does not know stops it."""
    rows = korvex_sources.parse_kernel_table(text)
    for row in rows:
        if row.get("family") not in FAMILY_TESTS:
            raise SystemExit("gpu_model: kernel %s has family %s, which the model does not know"
                             % (row.get("name"), row.get("family")))
    return rows


def parse_preference(rows, choice_text):
    """ids in the order korvex prefers them on current GPUs: a rank column of
    the table when it has one, else kernel_choice.cpp's list for newer GPUs."""
    for key in ("choice_rank", "preference", "rank"):
        if key in rows[0]:
            ranked = [r for r in rows if isinstance(r[key], int) and r[key] > 0]
            return [r["id"] for r in sorted(ranked, key=lambda r: r[key])]
    m = re.search(r"kPreferenceNewer\[\] = \{([^}]*)\}", choice_text)
    if not m:
        raise SystemExit("gpu_model: no preference order found")
    return [int(x) for x in m.group(1).split(",")]


def load_program():
    global KERNELS, ROWS, PREFERENCE, CLASSES, CLASSES_TESTED, SIEVE_PRIMES, SIEVE_THREADS
    CLASSES = korvex_sources.param("NUM_CLASSES")
    CLASSES_TESTED = korvex_sources.param("NUM_CANDIDATE_CLASSES")
    SIEVE_THREADS = korvex_sources.param("THREADS_PER_BLOCK")
    SIEVE_PRIMES = korvex_sources.setting_default("GPUSievePrimes")
    ROWS = parse_kernel_table(korvex_sources.source("src/kernels/kernel_table.h"))
    KERNELS = {r["name"]: r for r in ROWS}
    PREFERENCE = parse_preference(ROWS, korvex_sources.source("src/engine/kernel_choice.cpp"))


# filled by load_program from the sources
KERNELS, ROWS, PREFERENCE = {}, [], []
CLASSES = CLASSES_TESTED = SIEVE_PRIMES = SIEVE_THREADS = None


def load_rates(path=RATES_FILE):
    """The pipe rates per SM and clock; raises on a malformed file."""
    import json
    with open(path) as f:
        data = json.load(f)
    rates = data["per_sm_clock"]
    for pipe in (ISSUE, IMAD, ALU, FP32, CVT):
        if not isinstance(rates.get(pipe), (int, float)) or rates[pipe] <= 0:
            raise ValueError("%s: rate of %s missing or not positive" % (path, pipe))
    for key in ("imad_wide_slots", "imad_hi_slots", "atoms_slots"):
        if not isinstance(data.get(key), (int, float)) or data[key] <= 0:
            raise ValueError("%s: %s missing or not positive" % (path, key))
    return data


def use_rates(data):
    global WIDE_SLOTS, HI_SLOTS, ATOMS_SLOTS
    RATE.update({k: float(data["per_sm_clock"][k]) for k in RATE})
    WIDE_SLOTS, HI_SLOTS, ATOMS_SLOTS = data["imad_wide_slots"], data["imad_hi_slots"], data["atoms_slots"]


WIDE_SLOTS, HI_SLOTS, ATOMS_SLOTS = 2, 1, 8


# ---- disassembly -------------------------------------------------------------

def tool_path():
    """Puts the PyPI disassemblers' bin/ on PATH, installing them when missing."""
    def pypi_bin():
        for base in (sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]):
            for sub in ("nvidia/cu13/bin", "nvidia/cuda_cuobjdump/bin", "nvidia/cuda_nvdisasm/bin"):
                d = os.path.join(base, sub)
                if os.path.isfile(os.path.join(d, "cuobjdump")):
                    return d
        return None
    d = pypi_bin()
    if d is None and shutil.which("cuobjdump") is None:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "nvidia-cuda-cuobjdump",
                        "nvidia-cuda-nvdisasm"], check=True)
        d = pypi_bin()
    if d is not None:
        os.environ["PATH"] = d + os.pathsep + os.environ.get("PATH", "")
    if shutil.which("cuobjdump") is None:
        sys.exit("gpu_model: cuobjdump not found")


INSN = re.compile(r"^\s*/\*([0-9a-f]{4,})\*/\s+(.*?)\s*;")


class Insn:
    __slots__ = ("addr", "text", "op", "full", "target")

    def __init__(self, addr, text):
        self.addr = addr
        self.text = text
        body = re.sub(r"^@!?U?P[T0-9]+\s+", "", text)
        self.full = body.split()[0] if body else ""
        self.op = self.full.split(".")[0]
        m = re.search(r"\b0x([0-9a-f]+)\b", body) if self.op in ("BRA", "CALL", "BSSY") else None
        self.target = int(m.group(1), 16) if m and self.op in ("BRA", "CALL") else None


def parse_sass(text):
    """cuobjdump -sass text -> {function: [Insn]}"""
    funcs, name = {}, None
    for line in text.splitlines():
        m = re.match(r"\s*Function : (\S+)", line)
        if m:
            name = m.group(1)
            funcs[name] = []
            continue
        m = INSN.match(line)
        if m and name:
            funcs[name].append(Insn(int(m.group(1), 16), m.group(2)))
    return funcs


def disassemble(binary, arch):
    out = subprocess.run(["cuobjdump", "-sass", "-arch", "sm_%d" % arch, binary],
                         capture_output=True, text=True, check=True).stdout
    funcs = parse_sass(out)
    res = subprocess.run(["cuobjdump", "-res-usage", "-arch", "sm_%d" % arch, binary],
                         capture_output=True, text=True, check=True).stdout
    usage, name = {}, None
    for line in res.splitlines():
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            name = m.group(1)
            continue
        m = re.search(r"REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", line)
        if m and name:
            usage[name] = tuple(int(x) for x in m.groups())
    return funcs, usage


# ---- counting ----------------------------------------------------------------

def pipe_counts(insns):
    c = {ISSUE: 0, IMAD: 0, ALU: 0, FP32: 0, CVT: 0}
    for i in insns:
        if i.op == "NOP":
            continue
        c[ISSUE] += ATOMS_SLOTS if i.op == "ATOMS" else 1
        if i.op in ("IMAD", "IMUL"):
            c[IMAD] += WIDE_SLOTS if ".WIDE" in i.full else HI_SLOTS if ".HI" in i.full else 1
        elif i.op in ALU_OPS:
            c[ALU] += 1
        elif i.op in FP32_OPS:
            c[FP32] += 1
        elif i.op in CVT_OPS:
            c[CVT] += 1
    return c


def add(a, b, times=1.0):
    for k in a:
        a[k] += times * b[k]
    return a


def zero():
    return {ISSUE: 0.0, IMAD: 0.0, ALU: 0.0, FP32: 0.0, CVT: 0.0}


def clocks(c):
    """SM clocks per thread-instance of the counts: the slowest pipe."""
    return max(c[p] / RATE[p] for p in RATE)


def is_multiply(i):
    return i.op == "IMUL" or (i.op == "IMAD" and not re.match(r"IMAD\.(MOV|SHL|IADD)", i.full))


class Function:
    def __init__(self, insns):
        self.insns = insns
        # padding after the last EXIT: NOPs and the branch to itself
        self.live = [i for i in insns if i.op != "NOP" and not (i.op == "BRA" and i.target == i.addr)]
        targets = sorted({i.target for i in insns if i.op == "CALL" and i.target is not None})
        self.sub_starts = targets
        end = insns[-1].addr + 16 if insns else 0
        self.main_end = targets[0] if targets else end
        self.regions = {t: (t, targets[n + 1] if n + 1 < len(targets) else end)
                        for n, t in enumerate(targets)}
        self.loops = sorted(((i.target, i.addr) for i in self.live
                             if i.op == "BRA" and i.target is not None and i.target <= i.addr),
                            key=lambda l: (l[0], -l[1]))

    def report_path(self):
        """Addresses of the factor report: from the guard (the last predicated
        BRA or EXIT before a global atomic, in the main code) to its target."""
        main = [i for i in self.live if i.addr < self.main_end]
        skip = set()
        for n, i in enumerate(main):
            if i.op not in ("ATOMG", "ATOM", "RED"):
                continue
            for g in reversed(main[:n]):
                if not g.text.startswith("@"):
                    continue
                if g.op == "EXIT":
                    end = next((j.addr for j in main[n:] if j.op == "EXIT" and
                                not j.text.startswith("@")), self.main_end)
                elif g.op == "BRA" and g.target is not None and g.target > i.addr:
                    end = g.target
                else:
                    continue
                skip.update(j.addr for j in main if g.addr < j.addr <= end and
                            (j.addr < end or j.op == "EXIT"))
                break
        return skip

    def span(self, lo, hi):
        return [i for i in self.live if lo <= i.addr <= hi]

    def sub_cost(self, target, depth=0):
        lo, hi = self.regions[target]
        body = [i for i in self.live if lo <= i.addr < hi]
        c = add(zero(), pipe_counts(body))
        if depth < 8:
            for i in body:
                if i.op == "CALL" and i.target in self.regions and i.target != target:
                    add(c, self.sub_cost(i.target, depth + 1))
        return c

    def slow_path_call(self, call):
        """A call shortly after an FCHK (predicated, or behind the branch its
        predicate takes): the IEEE division's slow path."""
        before = [i for i in self.live if call.addr - 0x100 <= i.addr < call.addr]
        return any(i.op == "FCHK" for i in before)

    def calls_cost(self, insns):
        c = zero()
        for i in insns:
            if i.op == "CALL" and i.target in self.regions:
                add(c, self.sub_cost(i.target), SLOW_PATH_SHARE if self.slow_path_call(i) else 1.0)
        return c

    def enclosing(self, loop):
        """The smallest loop strictly around `loop`."""
        around = [l for l in self.loops if l != loop and l[0] <= loop[0] and loop[1] <= l[1]]
        if not around:
            raise SystemExit("gpu_model: no candidate loop around the hot loop")
        return min(around, key=lambda l: l[1] - l[0])

    def unroll(self, loop):
        """Exponent bits per trip of the loop: the step of the counter that
        the back-edge's predicate compares (the compiler may unroll it)."""
        body = self.span(*loop)
        m = re.match(r"@!?(U?P\d)\s", body[-1].text) or re.match(r"BRA\.U !?(UP\d),", body[-1].text)
        if not m:
            return 1
        if not any(re.match(r"U?ISETP\.\S+ %s," % m.group(1), i.text) for i in body[:-1]):
            # the predicate comes from a uniform comparison (moved into P by
            # PLOP3 or the like): the counter a comparison and a step share
            compared = {c.group(1) for i in body
                        for c in [re.match(r"U?ISETP\.\S+ U?P\w+, U?PT, (U?R\d+)(?:\.reuse)?,", i.text)] if c}
            steps = [int(d.group(2), 16) for i in body
                     for d in [re.match(r"U?IADD3 (U?R\d+), (?:U?PT, U?PT, )?\1, -0x([0-9a-f]+), U?RZ$", i.text)]
                     if d and d.group(1) in compared]
            return max(steps) if steps else 1
        for i in reversed(body[:-1]):
            # the counter may carry a .reuse flag
            c = re.match(r"U?ISETP\.\S+ %s, U?PT, (U?R\d+)(?:\.reuse)?," % m.group(1), i.text)
            if not c:
                continue
            r, steps = c.group(1), [1]
            for j in body:  # the counter stepped in place, or into a register moved back
                d = re.match(r"U?IADD3 (U?R\d+), (?:U?PT, U?PT, )?%s, -0x([0-9a-f]+), U?RZ$" % r, j.text)
                if d and (d.group(1) == r or any(
                        re.match(r"(IMAD\.MOV\.U32 %s, RZ, RZ, %s|U?MOV %s, %s)$" %
                                 (r, d.group(1), r, d.group(1)), k.text) for k in body)):
                    steps.append(int(d.group(2), 16))
            return max(steps)
        return 1

    def hot_loop(self):
        """The innermost back-edge loop (in the main code) holding multiplies."""
        main = [(lo, hi) for lo, hi in self.loops if hi < self.main_end]
        mults = {l: sum(1 for i in self.span(*l) if is_multiply(i)) for l in main}
        with_mul = [l for l in main if mults[l] > 0]
        inner = [l for l in with_mul
                 if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in with_mul)]
        if not inner:
            return None
        return max(inner, key=lambda l: (mults[l], -(l[1] - l[0])))


# ---- the trial-factoring kernels --------------------------------------------

def starting_power(p, bit_min):
    return korvex_sources.starting_power(p, bit_min)[0]  # loop iterations


def credit(p, bmin, bmax):
    s = 0.0
    for b in range(bmin + 1, bmax + 1):
        c = 0.01116 if b <= 62 else 0.017832 if b <= 64 else 0.016968
        s += math.ldexp(c, b - 48)
    return s * 1680.0 / p


def raw_k(p, bmin, bmax):
    return (2.0 ** bmax - 2.0 ** bmin) / (2.0 * p) * CLASSES_TESTED / CLASSES


def display_name(mangled):
    """The table's display name of a kernel symbol: its entry point (ktab_kernel,
    gs_kernel) around its family's test of parameter N."""
    m = re.search(r"\b(ktab|gs)_kernel<[^<>]*\b(\w+)_test<(\d+)>", demangle(mangled))
    if not m:
        return None
    test, n = m.group(2) + "_test", int(m.group(3))
    inp = "k_table" if m.group(1) == "ktab" else "sieve_bits"
    for r in ROWS:
        if FAMILY_TESTS[r["family"]] == test and r["n"] == n and r["input"] == inp:
            return r["name"]
    if test not in FAMILY_TESTS.values():
        raise SystemExit("gpu_model: kernel %s of a family the model does not know" % mangled)
    return None


def demangle(name):
    if shutil.which("c++filt"):
        return subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
    return name


def eligible(name, bmin, bmax):
    r = KERNELS[name]
    lo, hi, one = r["bit_min_at_least"], r["bit_max_at_most"], r["one_bit_level"]
    return (lo == 0 or bmin >= lo) and bmax <= hi and (not one or bmax == bmin + 1)


def chosen(bmin, bmax):
    by_id = {r["id"]: r["name"] for r in ROWS}
    for kid in PREFERENCE:
        if kid in by_id and eligible(by_id[kid], bmin, bmax):
            return by_id[kid]
    return None


# ---- the GPU sieve -------------------------------------------------------------

def primes(n):
    limit = 20 * n
    flags = bytearray([1]) * limit
    flags[0:2] = b"\0\0"
    for i in range(2, int(limit ** 0.5) + 1):
        if flags[i]:
            flags[i * i::i] = bytearray(len(range(i * i, limit, i)))
    return [i for i in range(limit) if flags[i]][:n]


def warp_max_hits(ps, span):
    """Expected trips of `for (u = first; u < span; u += p)` for a warp whose
    lanes hold the primes ps, each with a uniformly random first position."""
    floors = [span // p for p in ps]
    f = max(floors)
    miss = 1.0
    for p, fl in zip(ps, floors):
        if fl == f:
            miss *= 1.0 - (span - fl * p) / p
    return f + (1.0 - miss)


def sieve_sections(block_bits):
    """(name, rows, trips of the clearing loop per row for a warp) in SegSieve's
    order: the small primes per thread, then the packed rows, the plain row and
    the three delta groups (leader row, follower rows)."""
    P = primes(SIEVE_PRIMES)
    rows = (SIEVE_PRIMES - 54) // 256

    def row_trips(row_primes):  # average over the row's 8 warps
        return sum(warp_max_hits(row_primes[w:w + 32], block_bits)
                   for w in range(0, 256, 32)) / 8

    small = [warp_max_hits([p] * 32, block_bits // SIEVE_THREADS) for p in P[5:54]]
    secs = [("small", 49, sum(small) / 49)]
    packed = [row_trips(P[54 + 256 * r:54 + 256 * (r + 1)]) for r in range(25)]
    secs.append(("packed", 25, sum(packed) / 25))
    secs.append(("plain", 1, row_trips(P[6454:6710])))
    for first_row, limit, first_prime in ((26, 48, 6710), (48, 317, 12342), (317, 10 ** 9, 81206)):
        c = min(rows, limit) - first_row
        if c <= 0:
            break
        per_row = [row_trips([P[first_prime + i * c + j] for i in range(256)]) for j in range(c)]
        secs.append(("leader", 1, per_row[0]))
        if c > 1:
            secs.append(("followers", c - 1, sum(per_row[1:]) / (c - 1)))
    return secs


def sieve_cost_per_raw_bit(fn, block_bits):
    """SM clocks per raw bit of SegSieve: loops matched to the sieve's sections
    in address order (a section of several rows is an outer loop around its
    clearing loop), the loops after them the copy-out (block_bits / 32 / 256
    words a thread, each loop as if it copied them all). block_bits: the
    kernel's shared memory in bits."""
    loops = [l for l in fn.loops if l[1] < fn.main_end]
    top = [l for l in loops if not any(o != l and o[0] <= l[0] and l[1] <= o[1] for o in loops)]
    secs = sieve_sections(block_bits)
    if len(top) < len(secs) + 1:
        raise SystemExit("gpu_model: SegSieve has %d top-level loops, the sieve plan %d: "
                         "update sieve_sections()" % (len(top), len(secs) + 1))
    trips = {}  # loop -> trips per block and thread
    for (name, nrows, per_row), l in zip(secs, top):
        inner = [o for o in loops if o != l and l[0] <= o[0] and o[1] <= l[1]]
        if nrows > 1:
            if len(inner) != 1:
                raise SystemExit("gpu_model: SegSieve section %s: expected one inner loop" % name)
            trips[l] = nrows
            trips[inner[0]] = nrows * per_row
        else:
            if inner:
                raise SystemExit("gpu_model: SegSieve section %s: unexpected inner loop" % name)
            trips[l] = per_row
    for l in top[len(secs):]:  # copy-out, possibly unrolled: each loop counted in full
        stores = sum(1 for i in fn.span(*l) if i.op in ("STG", "ST"))
        trips[l] = block_bits / 32 / SIEVE_THREADS / max(stores, 1)
    total = zero()
    for i in fn.live[:]:
        if i.addr >= fn.main_end:
            continue
        inside = [l for l in loops if l[0] <= i.addr <= l[1]]
        n = trips[min(inside, key=lambda l: l[1] - l[0])] if inside else 1.0
        add(total, pipe_counts([i]), n)
    return clocks(total) * SIEVE_THREADS / block_bits, total


# ---- the table -------------------------------------------------------------------

def model_arch(binary, arch):
    funcs, usage = disassemble(binary, arch)
    seg = [n for n in funcs if "SegSieve" in n]
    sieve_bit = sieve_cost_per_raw_bit(Function(funcs[seg[0]]), 8 * usage[seg[0]][2])[0] if seg else None
    rows = []
    for mangled, insns in funcs.items():
        name = display_name(mangled)
        if name is None or name not in KERNELS:
            continue
        fn = Function(insns)
        hot = fn.hot_loop()
        if hot is None:
            continue
        body = fn.span(*hot)
        unroll = fn.unroll(hot)
        gs = KERNELS[name]["input"] == "sieve_bits"
        # a _gs kernel's candidate test is the loop around the hot loop; what
        # lies outside it builds the list (LIST_PER_SURVIVOR instead)
        lo, hi = fn.enclosing(hot) if gs else (0, fn.main_end - 1)
        report = fn.report_path()
        outside = [i for i in fn.live if lo <= i.addr <= hi and i.addr < fn.main_end
                   and not hot[0] <= i.addr <= hot[1] and i.addr not in report]
        per_trip = add(pipe_counts(body), fn.calls_cost(body))
        per_iter = {k: v / unroll for k, v in per_trip.items()}
        once = add(pipe_counts(outside), fn.calls_cost(outside))
        spills = sum(1 for i in fn.live if i.op in ("LDL", "STL"))
        reg, stack, _, local = usage.get(mangled, (0, 0, 0, 0))
        row = {"name": name, "regs": reg, "spill": spills + local, "loop": per_iter, "unroll": unroll,
               "clk_iter": clocks(per_iter), "figures": []}
        for p, bmin, bmax in ASSIGNMENTS:
            iters = starting_power(p, bmin)
            # whole trips of an unrolled loop, the remaining bits in its copy outside
            cand = add(add(zero(), once), per_trip, iters // unroll)
            if gs:
                cand[ISSUE] += LIST_PER_SURVIVOR
                cand[ALU] += LIST_PER_SURVIVOR
            clk_cand = clocks(cand)
            clk_raw = clk_cand * SURVIVOR_SHARE + (sieve_bit if gs else 0.0)
            seconds = raw_k(p, bmin, bmax) * clk_raw / 1e9
            ghzd = credit(p, bmin, bmax) / (seconds / 86400.0) if eligible(name, bmin, bmax) else None
            row["figures"].append((clk_cand, 1e9 / clk_cand, ghzd))
        rows.append(row)
    order = list(KERNELS)
    rows.sort(key=lambda r: order.index(r["name"]))
    return rows, sieve_bit


def print_table(arch, rows, sieve_bit):
    a0, a1 = ASSIGNMENTS
    print("sm_%d   (GHz-d/d per SM*GHz; '*' the kernel korvex chooses, '-' not eligible)" % arch)
    print("%-20s %4s %5s  %-24s %7s %8s %9s %8s %8s" %
          ("kernel", "regs", "spill", "loop: issue imad alu fp cvt", "clk/it", "clk/cand",
           "Mcand/s", "%d %d-%d" % a0 if False else "@%d" % a0[1], "@%d" % a1[1]))
    for r in rows:
        c = r["loop"]
        mix = "%4.0f %4.0f %4.0f %3.0f %3.0f" % (c[ISSUE], c[IMAD], c[ALU], c[FP32], c[CVT])
        if r["unroll"] > 1:
            mix += " /%d" % r["unroll"]
        figs = []
        for (p, bmin, bmax), (_, _, g) in zip(ASSIGNMENTS, r["figures"]):
            mark = "*" if chosen(bmin, bmax) == r["name"] else " "
            figs.append("%7.2f%s" % (g, mark) if g is not None else "%8s" % "-")
        clk_cand, cps, _ = r["figures"][0]
        print("%-20s %4d %5d  %-24s %7.2f %8.1f %9.2f %s %s" %
              (r["name"], r["regs"], r["spill"], mix, r["clk_iter"], clk_cand, cps / 1e6, *figs))
    if sieve_bit is not None:
        print("SegSieve: %.4f SM clocks per raw bit" % sieve_bit)
    print("assignments: -tf %d %d %d (%d loop iterations), -tf %d %d %d (%d); clk/cand and "
          "Mcand/s at the first" % (a0[0], a0[1], a0[2], starting_power(a0[0], a0[1]),
                                    a1[0], a1[1], a1[2], starting_power(a1[0], a1[1])))
    print()


def print_side_by_side(columns):
    """One line per kernel, GHz-d/d per SM*GHz at both assignments for each
    (label, rows) column, e.g. sm_86 beside sm_120, or assumed beside measured
    rates."""
    a0, a1 = ASSIGNMENTS
    print("GHz-d/d per SM*GHz at @%d / @%d ('*' chosen, '-' not eligible)" % (a0[1], a1[1]))
    print("%-20s" % "kernel" + "".join(" %17s" % label for label, _ in columns))
    names = [r["name"] for r in ROWS]
    for name in names:
        cells = []
        for _, rows in columns:
            r = next((x for x in rows if x["name"] == name), None)
            if r is None:
                cells.append(" %17s" % "")
                continue
            figs = []
            for (p, bmin, bmax), (_, _, g) in zip(ASSIGNMENTS, r["figures"]):
                mark = "*" if chosen(bmin, bmax) == name else " "
                figs.append("%7.2f%s" % (g, mark) if g is not None else "%8s" % "-")
            cells.append(" %8s%9s" % tuple(figs))
        if any(c.strip() for c in cells):
            print("%-20s" % name + "".join(cells))
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", nargs="?", default="build-cuda/korvex", help="CUDA build of korvex")
    ap.add_argument("--arch", type=int, action="append", help="sm version (default 86, 89, 120)")
    ap.add_argument("--rates", default=RATES_FILE, help="pipe rates (default tools/gpu_rates.json)")
    ap.add_argument("--compare", metavar="RATES",
                    help="also the table with these rates, beside the one with --rates")
    ap.add_argument("--sieve", action="store_true", help="print SegSieve's modelled counts")
    args = ap.parse_args()
    load_program()
    tool_path()
    archs = args.arch or [86, 89, 120]
    use_rates(load_rates(args.rates))
    columns = []
    for arch in archs:
        rows, sieve_bit = model_arch(args.binary, arch)
        print_table(arch, rows, sieve_bit)
        columns.append(("sm_%d" % arch, rows))
        if args.sieve:
            funcs, usage = disassemble(args.binary, arch)
            seg = [n for n in funcs if "SegSieve" in n][0]
            bit, total = sieve_cost_per_raw_bit(Function(funcs[seg]), 8 * usage[seg][2])
            print("SegSieve per block and thread:", {k: round(v) for k, v in total.items()})
    if args.compare:
        measured = load_rates(args.compare)
        use_rates(measured)
        for arch in archs:
            rows, _ = model_arch(args.binary, arch)
            columns.append(("sm_%d measured" % arch, rows))
        use_rates(load_rates(args.rates))
    print_side_by_side(columns)


if __name__ == "__main__":
    main()
