"""An interpreter for the PTX that nvcc emits for korvex's kernels.

Each basic block of a kernel is translated once into a Python function over
one thread's registers (a dict: a register that was never written is a
KeyError, reported as a fault). A block of threads runs barrier phase by
phase: every live thread runs up to its next bar.sync, in forward, reversed
or shuffled order, and all of them must stand at the same one. Integer
operations keep their widths, the carry flag is one per thread, f32
arithmetic is computed exactly and rounded in the mode the instruction
names. Memory (global, shared, param, local) is a set of segments with gaps
between them; every access is checked for bounds and alignment. Anything it
does not implement is an error that names the instruction.
"""
import random
import re


class PtxError(Exception):
    """A fault of the executed code, or PTX this interpreter does not implement."""


# ---- f32, exact -----------------------------------------------------------

F32_NAN = 0x7FFFFFFF  # PTX's canonical NaN


def f32_decode(b):
    """('num', neg, m, e) with value m * 2^e, or ('inf', neg) / ('nan',)."""
    neg = b >> 31
    field, frac = (b >> 23) & 0xFF, b & 0x7FFFFF
    if field == 0xFF:
        return ("nan",) if frac else ("inf", neg)
    if field == 0:
        return ("num", neg, frac, -149)
    return ("num", neg, frac | 0x800000, field - 150)


def f32_round(neg, num, den, mode, ftz=False):
    """The f32 nearest num/den (num >= 0, den > 0) in rounding mode rn/rz/rm/rp."""
    sign = 0x80000000 if neg else 0
    if num == 0:
        return sign
    e = num.bit_length() - den.bit_length() - 24
    while True:  # m = num / den / 2^e in [2^23, 2^24)
        n, d = (num, den << e) if e >= 0 else (num << -e, den)
        if n >= d << 24:
            e += 1
        elif n < d << 23:
            e -= 1
        else:
            break
    if e < -149:  # subnormal: fixed exponent
        e = -149
        n, d = (num, den << e) if e >= 0 else (num << -e, den)
    q, r = divmod(n, d)
    if r:
        if mode == "rn":
            q += 2 * r > d or (2 * r == d and q & 1)
        elif mode == "rp":
            q += not neg
        elif mode == "rm":
            q += bool(neg)
        elif mode != "rz":
            raise PtxError("rounding mode ." + mode)
    if q == 1 << 24:
        q, e = q >> 1, e + 1
    if e >= 105:  # overflow
        to_inf = mode == "rn" or (mode == "rp" and not neg) or (mode == "rm" and neg)
        return sign | (0x7F800000 if to_inf else 0x7F7FFFFF)
    bits = ((e + 149) << 23) + q
    if ftz and bits < 0x800000:
        return sign
    return sign | bits


def f32_ratio(x):
    """(neg, num, den) of a finite f32 decoded by f32_decode."""
    _, neg, m, e = x
    return (neg, m << e, 1) if e >= 0 else (neg, m, 1 << -e)


def _ftz_in(b, ftz):
    return b & 0x80000000 if ftz and (b & 0x7F800000) == 0 else b


def f32_binary(op, a, b, mode, ftz=False):
    a, b = _ftz_in(a, ftz), _ftz_in(b, ftz)
    x, y = f32_decode(a), f32_decode(b)
    if x[0] == "nan" or y[0] == "nan":
        return F32_NAN
    if op == "sub":
        op, y = "add", (y[0], 1 - y[1]) + y[2:]
    if op == "add":
        if x[0] == "inf" or y[0] == "inf":
            if x[0] == y[0] == "inf" and x[1] != y[1]:
                return F32_NAN
            return (0xFF800000 if (x if x[0] == "inf" else y)[1] else 0x7F800000)
        ea, eb = x[3], y[3]
        e = min(ea, eb)
        s = (-1) ** x[1] * (x[2] << (ea - e)) + (-1) ** y[1] * (y[2] << (eb - e))
        if s == 0:  # exact zero: -0 only for (-0) + (-0), or in mode rm
            return 0x80000000 if (x[1] and y[1]) or mode == "rm" else 0
        num, den = (abs(s) << e, 1) if e >= 0 else (abs(s), 1 << -e)
        return f32_round(s < 0, num, den, mode, ftz)
    neg = x[1] ^ y[1]
    sign = 0x80000000 if neg else 0
    if op == "mul":
        if x[0] == "inf" or y[0] == "inf":
            zero = (x[0] == "num" and x[2] == 0) or (y[0] == "num" and y[2] == 0)
            return F32_NAN if zero else sign | 0x7F800000
        _, na, da = f32_ratio(x)
        _, nb, db = f32_ratio(y)
        return f32_round(neg, na * nb, da * db, mode, ftz)
    if op == "div":
        if x[0] == "inf":
            return F32_NAN if y[0] == "inf" else sign | 0x7F800000
        if y[0] == "inf":
            return sign
        if y[2] == 0:
            return F32_NAN if x[2] == 0 else sign | 0x7F800000
        _, na, da = f32_ratio(x)
        _, nb, db = f32_ratio(y)
        return f32_round(neg, na * db, da * nb, mode, ftz)
    raise PtxError("f32 operation " + op)


def f32_fma(a, b, c, mode, ftz=False):
    a, b, c = (_ftz_in(v, ftz) for v in (a, b, c))
    x, y, z = f32_decode(a), f32_decode(b), f32_decode(c)
    if "nan" in (x[0], y[0], z[0]) or "inf" in (x[0], y[0], z[0]):
        return f32_binary("add", f32_binary("mul", a, b, mode), c, mode)  # specials only
    p_neg, m, e = x[1] ^ y[1], x[2] * y[2], x[3] + y[3]
    e0 = min(e, z[3])
    s = (-1) ** p_neg * (m << (e - e0)) + (-1) ** z[1] * (z[2] << (z[3] - e0))
    if s == 0:
        return 0x80000000 if (p_neg and z[1]) or mode == "rm" else 0
    num, den = (abs(s) << e0, 1) if e0 >= 0 else (abs(s), 1 << -e0)
    return f32_round(s < 0, num, den, mode, ftz)


def f32_from_int(v, mode):
    return f32_round(v < 0, abs(v), 1, mode)


def f32_to_int(b, mode, bits, signed, ftz=False):
    """cvt.<mode>i.<int>.f32: rounded to an integer, saturated; NaN gives 0."""
    x = f32_decode(_ftz_in(b, ftz))
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if x[0] == "nan":
        return 0
    if x[0] == "inf":
        v = lo if x[1] else hi
    else:
        neg, num, den = f32_ratio(x)
        q, r = divmod(num, den)
        if r:
            if mode == "rni":
                q += 2 * r > den or (2 * r == den and q & 1)
            elif mode == "rpi":
                q += not neg
            elif mode == "rmi":
                q += bool(neg)
            elif mode != "rzi":
                raise PtxError("rounding mode ." + mode)
        v = -q if neg else q
    return min(max(v, lo), hi) & ((1 << bits) - 1)


def f32_compare(cmp, a, b, ftz=False):
    x, y = f32_decode(_ftz_in(a, ftz)), f32_decode(_ftz_in(b, ftz))
    if cmp == "num":
        return int(x[0] != "nan" and y[0] != "nan")
    if cmp == "nan":
        return int(x[0] == "nan" or y[0] == "nan")
    if x[0] == "nan" or y[0] == "nan":
        return int(cmp.endswith("u"))

    def val(v):
        if v[0] == "inf":
            return (-1) ** v[1] * (1 << 400)
        n, num, den = f32_ratio(v)
        return (-1) ** n * num * (1 << 200) // den

    p, q = val(x), val(y)
    base = cmp[:-1] if cmp.endswith("u") else cmp
    return int({"eq": p == q, "ne": p != q, "lt": p < q, "le": p <= q, "gt": p > q,
                "ge": p >= q}[base])


# ---- memory -----------------------------------------------------------------

class Space:
    """One state space: segments [base, base + size) with unmapped gaps between."""

    def __init__(self, name, first_base, gap):
        self.name, self.next_base, self.gap = name, first_base, gap
        self.segments = []  # (base, end, bytearray, label)
        self.last = None

    def add(self, size, label, data=None, align=256):
        base = (self.next_base + align - 1) // align * align
        buf = bytearray(size) if data is None else bytearray(data)
        if len(buf) != size:
            raise ValueError("segment data size")
        self.segments.append((base, base + size, buf, label))
        self.next_base = base + size + self.gap
        return base

    def find(self, addr, size):
        s = self.last
        if s is not None and s[0] <= addr and addr + size <= s[1]:
            return s
        for s in self.segments:
            if s[0] <= addr and addr + size <= s[1]:
                self.last = s
                return s
        raise PtxError("%s access of %d bytes at 0x%x outside every %s buffer" %
                       (self.name, size, addr, self.name))

    def load(self, addr, size, signed=False):
        if addr % size:
            raise PtxError("misaligned %s load of %d bytes at 0x%x" % (self.name, size, addr))
        s = self.find(addr, size)
        return int.from_bytes(s[2][addr - s[0]:addr - s[0] + size], "little", signed=signed)

    def store(self, addr, size, value):
        if addr % size:
            raise PtxError("misaligned %s store of %d bytes at 0x%x" % (self.name, size, addr))
        s = self.find(addr, size)
        s[2][addr - s[0]:addr - s[0] + size] = (value & ((1 << 8 * size) - 1)).to_bytes(size, "little")

    def read(self, addr, size):
        s = self.find(addr, size)
        return bytes(s[2][addr - s[0]:addr - s[0] + size])

    def write(self, addr, data):
        s = self.find(addr, len(data))
        s[2][addr - s[0]:addr - s[0] + len(data)] = data


class Device:
    """Global memory: buffers the launcher allocates, far from each other."""

    def __init__(self):
        self.glob = Space("global", 1 << 40, 1 << 20)

    def alloc(self, size, data=None, label="buffer"):
        return self.glob.add(size, label, data)

    def read(self, addr, size):
        return self.glob.read(addr, size)

    def write(self, addr, data):
        self.glob.write(addr, data)

    def words(self, addr, count):
        b = self.read(addr, 4 * count)
        return [int.from_bytes(b[4 * i:4 * i + 4], "little") for i in range(count)]


# generic addresses of the shared and local windows (global is the identity)
SHARED_WINDOW = 1 << 48
LOCAL_WINDOW = 2 << 48


# ---- parsing ----------------------------------------------------------------

TYPES = {"b8": (8, "u"), "b16": (16, "u"), "b32": (32, "u"), "b64": (64, "u"),
         "u8": (8, "u"), "u16": (16, "u"), "u32": (32, "u"), "u64": (64, "u"),
         "s8": (8, "s"), "s16": (16, "s"), "s32": (32, "s"), "s64": (64, "s"),
         "f32": (32, "f"), "f64": (64, "f"), "pred": (1, "p")}

SPECIAL = {"%tid.x": "X.tid", "%tid.y": "0", "%tid.z": "0",
           "%ntid.x": "X.ntid", "%ntid.y": "1", "%ntid.z": "1",
           "%ctaid.x": "X.ctaid", "%ctaid.y": "0", "%ctaid.z": "0",
           "%nctaid.x": "X.nctaid", "%nctaid.y": "1", "%nctaid.z": "1",
           "%laneid": "(X.tid & 31)", "%warpid": "(X.tid >> 5)"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def split_operands(s):
    out, depth, cur = [], 0, ""
    for ch in s:
        if ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


class Instr:
    def __init__(self, line, pred, op, args):
        self.line, self.pred, self.op, self.args = line, pred, op, args
        self.parts = op.split(".")

    def __str__(self):
        return "%s%s %s" % (self.pred + " " if self.pred else "", self.op, ", ".join(self.args))


class Kernel:
    def __init__(self, name):
        self.name = name
        self.params = []  # (name, size, align)
        self.shared = []  # (name, size, align)
        self.local = []
        self.body = []    # Instr or ("label", name)
        self.reg_widths = {}  # "r<>" for %r<N>, or a register's own name
        self.compiled = None


class Module:
    """The kernels (.entry) of one or more PTX files."""

    def __init__(self, texts):
        self.kernels = {}
        self.extern_shared = set()
        self.globals = []
        for text in texts:
            self._parse(strip_comments(text))

    def _parse(self, text):
        pos = 0
        for m in re.finditer(r"\.extern\s+\.shared\s+(?:\.align\s+\d+\s+)?\.\w+\s+([\w$]+)\s*\[\s*\]", text):
            self.extern_shared.add(m.group(1))
        entry = re.compile(r"(?:\.visible\s+|\.weak\s+)?\.entry\s+([\w$]+)\s*\(([^)]*)\)([^{]*)\{")
        while True:
            m = entry.search(text, pos)
            if m is None:
                rest = text[pos:]
                if re.search(r"\.func\b", rest):
                    raise PtxError("unimplemented: .func (device functions)")
                for g in re.finditer(r"^\s*\.(global|const)\s", rest, re.M):
                    raise PtxError("unimplemented: module-level .%s data" % g.group(1))
                return
            if re.search(r"\.func\b", text[pos:m.start()]):
                raise PtxError("unimplemented: .func (device functions)")
            k = Kernel(m.group(1))
            for p in filter(None, (x.strip() for x in m.group(2).split(","))):
                # .param [.align N] .type [.ptr [.space] [.align N]] name[[count]]
                pm = re.match(r"\.param\s+(.*?)([\w$]+)(?:\[(\d+)\])?$", p)
                attrs = pm.group(2 - 1).split() if pm else []
                types = [t[1:] for t in attrs if t[1:] in TYPES]
                if not pm or len(types) != 1:
                    raise PtxError("parameter declaration: " + p)
                aligns = [int(attrs[i + 1]) for i, t in enumerate(attrs) if t == ".align"]
                width = TYPES[types[0]][0] // 8
                size = width * int(pm.group(3) or 1)
                k.params.append((pm.group(2), size, aligns[0] if aligns else width))
            depth, i = 1, m.end()
            while depth:
                c = text[i]
                depth += c == "{"
                depth -= c == "}"
                i += 1
            line0 = text.count("\n", 0, m.end()) + 1
            self._parse_body(k, text[m.end():i - 1], line0)
            self.kernels[k.name] = k
            pos = i

    def _parse_body(self, k, body, line0):
        # statements end at ';'; '{' and '}' at a statement's start open and
        # close a scope (inline asm), braces inside one are vector operands
        i, n = 0, len(body)
        label = re.compile(r"([\w$]+)\s*:(?!:)")
        while i < n:
            while i < n and body[i].isspace():
                i += 1
            if i >= n:
                break
            if body[i] in "{}":
                i += 1
                continue
            lm = label.match(body, i)
            if lm:
                k.body.append(("label", lm.group(1)))
                i = lm.end()
                continue
            j = body.find(";", i)
            if j < 0:
                raise PtxError("%s: statement without ';' at %r" % (k.name, body[i:i + 40]))
            line_here = line0 + body.count("\n", 0, i)
            s = body[i:j].strip()
            i = j + 1
            if s.startswith(".reg"):
                rm = re.match(r"\.reg\s+\.(\w+)\s+(.*)$", s, re.S)
                width = TYPES[rm.group(1)][0]
                for r in rm.group(2).split(","):
                    r = r.strip().lstrip("%")
                    k.reg_widths[r[:r.index("<")] + "<>" if "<" in r else r] = width
                continue
            if s.startswith(".shared") or s.startswith(".local"):
                dm = re.match(r"\.(shared|local)\s+(?:\.align\s+(\d+)\s+)?\.(\w+)\s+([\w$]+)(?:\[(\d+)\])?$", s)
                if not dm:
                    raise PtxError("declaration: " + s)
                size = TYPES[dm.group(3)][0] // 8 * int(dm.group(5) or 1)
                (k.shared if dm.group(1) == "shared" else k.local).append(
                    (dm.group(4), size, int(dm.group(2) or 1)))
                continue
            if s.startswith(".pragma") or s.startswith(".loc") or s.startswith(".file"):
                continue
            if s.startswith("."):
                raise PtxError("unimplemented directive in %s: %s" % (k.name, s))
            pred = ""
            pm = re.match(r"@(!?%?[\w$]+)\s+", s)
            if pm:
                pred, s = pm.group(1), s[pm.end():]
            om = re.match(r"([\w.:]+)\s*(.*)$", s, re.S)
            if om is None:
                raise PtxError("%s line %d: cannot parse %r" % (k.name, line_here, s))
            k.body.append(Instr(line_here,
                                pred, om.group(1), split_operands(om.group(2))))


# ---- translation of one instruction ----------------------------------------

def _mask(w):
    return "0x%X" % ((1 << w) - 1)


class Translator:
    def __init__(self, kernel, module, shared_addr, param_addr, local_addr):
        self.k, self.module = kernel, module
        self.symbols = dict(shared_addr)
        self.symbols.update(param_addr)
        self.symbols.update(local_addr)
        self.param_names = set(param_addr)

    def reg(self, r):
        return "R[%r]" % (r[1:] if r.startswith("%") else r)

    def src(self, a, w, kind="u"):
        """Python expression for operand a read as an unsigned value of w bits."""
        a = a.strip()
        if a.startswith("%") or a in self.k.reg_widths:
            if a in SPECIAL:
                return SPECIAL[a]
            if "." in a:
                raise PtxError("unimplemented special register " + a)
            return self.reg(a)
        if a.startswith("!%"):
            return "(1 - %s)" % self.reg(a[1:])
        if re.match(r"0[fF][0-9a-fA-F]{8}$", a):
            return str(int(a[2:], 16))
        if re.match(r"0[dD][0-9a-fA-F]{16}$", a):
            return str(int(a[2:], 16))
        m = re.match(r"(-?)(0[xX][0-9a-fA-F]+|\d+)[uU]?$", a)
        if m:
            v = int(m.group(2), 0) * (-1 if m.group(1) else 1)
            return str(v & ((1 << w) - 1))
        if a in self.symbols:
            return str(self.symbols[a])
        if a in self.module.extern_shared:
            return "X.dyn_base"
        raise PtxError("operand " + a)

    def signed(self, e, w):
        return "S%d(%s)" % (w, e)

    def addr(self, a):
        m = re.match(r"\[\s*([^\]+]+?)\s*(?:\+\s*(-?\s*(?:0[xX][0-9a-fA-F]+|\d+)))?\s*\]$", a)
        if not m:
            raise PtxError("address " + a)
        base = m.group(1)
        off = int(m.group(2).replace(" ", ""), 0) if m.group(2) else 0
        if base.startswith("%"):
            e = self.reg(base)
        elif base in self.symbols:
            e = str(self.symbols[base])
        elif base in self.module.extern_shared:
            e = "X.dyn_base"
        elif re.match(r"\d+$", base):
            e = base
        else:
            raise PtxError("address " + a)
        return "(%s + %d)" % (e, off) if off else e

    def width_of(self, r, default):
        name = r.lstrip("%")
        if name in self.k.reg_widths:
            return self.k.reg_widths[name]
        m = re.match(r"([A-Za-z_]+)\d+$", name)
        return self.k.reg_widths.get(m.group(1) + "<>", default) if m else default

    def dst(self, d):
        if not d.startswith("%") and d not in self.k.reg_widths:
            raise PtxError("destination " + d)
        return self.reg(d)

    def code(self, ins):
        """Python statements (list of str) for one instruction; None for a branch etc."""
        p = ins.parts
        op = p[0]
        fn = getattr(self, "op_" + op, None)
        if fn is None:
            raise PtxError("unimplemented instruction %s (line %d: %s)" % (ins.op, ins.line, ins))
        try:
            return fn(ins, p[1:], ins.args)
        except PtxError as e:
            if str(e).startswith("unimplemented"):
                raise
            raise PtxError("unimplemented instruction %s (line %d: %s): %s" % (ins.op, ins.line, ins, e))
        except (KeyError, IndexError, ValueError) as e:
            raise PtxError("unimplemented instruction %s (line %d: %s): %r" % (ins.op, ins.line, ins, e))

    def type_of(self, mods):
        for m in reversed(mods):
            if m in TYPES:
                return TYPES[m]
        raise PtxError("no type")

    def _no_mods(self, mods, allowed):
        extra = [m for m in mods if m not in allowed and m not in TYPES]
        if extra:
            raise PtxError("modifier ." + ".".join(extra))

    # integer arithmetic
    def _addsub(self, ins, mods, a, sign, carry_in):
        w, kind = self.type_of(mods)
        if kind == "f" and not carry_in:
            return self._fbinary(ins, "add" if sign > 0 else "sub", mods, a)
        self._no_mods(mods, {"cc"})
        if "cc" in mods or carry_in:
            if w not in (32, 64):
                raise PtxError("carry at width %d" % w)
        x, y = self.src(a[1], w), self.src(a[2], w)
        cin = " %s R['%%cc']" % ("+" if sign > 0 else "-") if carry_in else ""
        s = "(%s %s %s%s)" % (x, "+" if sign > 0 else "-", y, cin)
        out = ["_t = %s" % s, "%s = _t & %s" % (self.dst(a[0]), _mask(w))]
        if "cc" in mods:
            out.append("R['%%cc'] = %s" % ("_t >> %d" % w if sign > 0 else "int(_t < 0)"))
        return out

    def op_add(self, ins, mods, a):
        return self._addsub(ins, mods, a, 1, False)

    def op_addc(self, ins, mods, a):
        return self._addsub(ins, mods, a, 1, True)

    def op_sub(self, ins, mods, a):
        return self._addsub(ins, mods, a, -1, False)

    def op_subc(self, ins, mods, a):
        return self._addsub(ins, mods, a, -1, True)

    def _product(self, mods, a, w, kind):
        if kind == "s":
            return "(%s * %s)" % (self.signed(self.src(a[1], w), w), self.signed(self.src(a[2], w), w))
        return "(%s * %s)" % (self.src(a[1], w), self.src(a[2], w))

    def op_mul(self, ins, mods, a):
        w, kind = self.type_of(mods)
        if kind == "f":
            return self._fbinary(ins, "mul", mods, a)
        half = [m for m in mods if m in ("lo", "hi", "wide")]
        self._no_mods(mods, {"lo", "hi", "wide"})
        prod = self._product(mods, a, w, kind)
        h = half[0] if half else "lo"
        if h == "lo":
            return ["%s = %s & %s" % (self.dst(a[0]), prod, _mask(w))]
        if h == "hi":
            return ["%s = (%s >> %d) & %s" % (self.dst(a[0]), prod, w, _mask(w))]
        return ["%s = %s & %s" % (self.dst(a[0]), prod, _mask(2 * w))]

    def _mad(self, ins, mods, a, carry_in):
        w, kind = self.type_of(mods)
        if kind == "f":
            if carry_in:
                raise PtxError("madc on floats")
            return self.op_fma(ins, mods, a)
        self._no_mods(mods, {"lo", "hi", "wide", "cc"})
        h = [m for m in mods if m in ("lo", "hi", "wide")][0]
        prod = self._product(mods, a, w, kind)
        rw = 2 * w if h == "wide" else w
        part = {"lo": "(%s & %s)" % (prod, _mask(w)), "hi": "((%s >> %d) & %s)" % (prod, w, _mask(w)),
                "wide": "(%s & %s)" % (prod, _mask(2 * w))}[h]
        c = self.src(a[3], rw)
        cin = " + R['%cc']" if carry_in else ""
        out = ["_t = %s + %s%s" % (part, c, cin), "%s = _t & %s" % (self.dst(a[0]), _mask(rw))]
        if "cc" in mods:
            out.append("R['%%cc'] = _t >> %d" % rw)
        return out

    def op_mad(self, ins, mods, a):
        return self._mad(ins, mods, a, False)

    def op_madc(self, ins, mods, a):
        return self._mad(ins, mods, a, True)

    def op_mul24(self, ins, mods, a):
        w, kind = self.type_of(mods)
        if w != 32:
            raise PtxError("mul24 width")
        x, y = self.src(a[1], w), self.src(a[2], w)
        if kind == "s":
            x, y = "S24(%s & 0xFFFFFF)" % x, "S24(%s & 0xFFFFFF)" % y
        else:
            x, y = "(%s & 0xFFFFFF)" % x, "(%s & 0xFFFFFF)" % y
        shift = 16 if "hi" in mods else 0
        return ["%s = ((%s * %s) >> %d) & 0xFFFFFFFF" % (self.dst(a[0]), x, y, shift)]

    def _divrem(self, ins, mods, a, what):
        w, kind = self.type_of(mods)
        if kind == "f":
            if what == "div":
                return self._fbinary(ins, "div", mods, a)
            raise PtxError("rem on floats")
        self._no_mods(mods, set())
        x, y = self.src(a[1], w), self.src(a[2], w)
        fn = "%s%s%d" % (what.upper(), "S" if kind == "s" else "U", w)
        return ["%s = %s(%s, %s)" % (self.dst(a[0]), fn, x, y)]

    def op_div(self, ins, mods, a):
        return self._divrem(ins, mods, a, "div")

    def op_rem(self, ins, mods, a):
        return self._divrem(ins, mods, a, "rem")

    def _minmax(self, ins, mods, a, fn):
        w, kind = self.type_of(mods)
        if kind == "f":
            raise PtxError("f32 min/max")
        x, y = self.src(a[1], w), self.src(a[2], w)
        if kind == "s":
            return ["%s = %s(%s, %s) & %s" % (self.dst(a[0]), fn, self.signed(x, w), self.signed(y, w), _mask(w))]
        return ["%s = %s(%s, %s)" % (self.dst(a[0]), fn, x, y)]

    def op_min(self, ins, mods, a):
        return self._minmax(ins, mods, a, "min")

    def op_max(self, ins, mods, a):
        return self._minmax(ins, mods, a, "max")

    def op_neg(self, ins, mods, a):
        w, kind = self.type_of(mods)
        if kind == "f":
            return ["%s = %s ^ 0x80000000" % (self.dst(a[0]), self.src(a[1], w))]
        return ["%s = (-%s) & %s" % (self.dst(a[0]), self.src(a[1], w), _mask(w))]

    def op_abs(self, ins, mods, a):
        w, kind = self.type_of(mods)
        if kind == "f":
            return ["%s = %s & 0x7FFFFFFF" % (self.dst(a[0]), self.src(a[1], w))]
        return ["%s = abs(%s) & %s" % (self.dst(a[0]), self.signed(self.src(a[1], w), w), _mask(w))]

    # logic and bits
    def _logic(self, ins, mods, a, pyop):
        w, kind = self.type_of(mods)
        return ["%s = %s %s %s" % (self.dst(a[0]), self.src(a[1], w), pyop, self.src(a[2], w))]

    def op_and(self, ins, mods, a):
        return self._logic(ins, mods, a, "&")

    def op_or(self, ins, mods, a):
        return self._logic(ins, mods, a, "|")

    def op_xor(self, ins, mods, a):
        return self._logic(ins, mods, a, "^")

    def op_not(self, ins, mods, a):
        w, kind = self.type_of(mods)
        return ["%s = %s ^ %s" % (self.dst(a[0]), self.src(a[1], w), _mask(w))]

    def op_cnot(self, ins, mods, a):
        w, kind = self.type_of(mods)
        return ["%s = int(%s == 0)" % (self.dst(a[0]), self.src(a[1], w))]

    def op_shl(self, ins, mods, a):
        w, _ = self.type_of(mods)
        n = self.src(a[2], 32)
        return ["_n = %s" % n,
                "%s = (%s << _n) & %s if _n < %d else 0" % (self.dst(a[0]), self.src(a[1], w), _mask(w), w)]

    def op_shr(self, ins, mods, a):
        w, kind = self.type_of(mods)
        n = self.src(a[2], 32)
        if kind == "s":
            return ["_n = %s" % n, "%s = (%s >> min(_n, %d)) & %s" %
                    (self.dst(a[0]), self.signed(self.src(a[1], w), w), w - 1, _mask(w))]
        return ["_n = %s" % n, "%s = %s >> _n if _n < %d else 0" % (self.dst(a[0]), self.src(a[1], w), w)]

    def op_shf(self, ins, mods, a):
        if "b32" not in mods:
            raise PtxError("shf type")
        direction = "l" if "l" in mods else "r"
        n = self.src(a[3], 32)
        clamp = "_n & 31" if "wrap" in mods else "min(_n, 32)"
        both = "((%s << 32) | %s)" % (self.src(a[2], 32), self.src(a[1], 32))
        if direction == "l":
            e = "((%s << _n) >> 32) & 0xFFFFFFFF" % both
        else:
            e = "(%s >> _n) & 0xFFFFFFFF" % both
        return ["_n = %s" % n, "_n = %s" % clamp, "%s = %s" % (self.dst(a[0]), e)]

    def op_popc(self, ins, mods, a):
        w, _ = self.type_of(mods)
        return ["%s = bin(%s).count('1')" % (self.dst(a[0]), self.src(a[1], w))]

    def op_clz(self, ins, mods, a):
        w, _ = self.type_of(mods)
        return ["%s = %d - (%s).bit_length()" % (self.dst(a[0]), w, self.src(a[1], w))]

    def op_brev(self, ins, mods, a):
        w, _ = self.type_of(mods)
        return ["%s = int(format(%s, '0%db')[::-1], 2)" % (self.dst(a[0]), self.src(a[1], w), w)]

    def op_bfi(self, ins, mods, a):
        w, _ = self.type_of(mods)
        return ["_p = %s & 0xFF" % self.src(a[3], 32), "_l = %s & 0xFF" % self.src(a[4], 32),
                "_m = (((1 << _l) - 1) << _p) & %s" % _mask(w),
                "%s = (%s & ~_m & %s) | ((%s << _p) & _m)" %
                (self.dst(a[0]), self.src(a[2], w), _mask(w), self.src(a[1], w))]

    def op_bfe(self, ins, mods, a):
        w, kind = self.type_of(mods)
        out = ["_p = %s & 0xFF" % self.src(a[2], 32), "_l = %s & 0xFF" % self.src(a[3], 32),
               "_x = %s" % self.src(a[1], w)]
        if kind == "s":
            out += ["_s = 0 if _l == 0 else (_x >> min(_p + _l - 1, %d)) & 1" % (w - 1),
                    "_v = (_x >> _p) & ((1 << _l) - 1) if _p < %d else 0" % w,
                    "_v = _v | (-_s << min(_l, %d)) if _l < %d else _v" % (w, w),
                    "%s = (_v if _l else 0) & %s if _l else 0" % (self.dst(a[0]), _mask(w))]
        else:
            out.append("%s = ((_x >> _p) & ((1 << _l) - 1)) if _p < %d else 0" % (self.dst(a[0]), w))
        return out

    # comparisons and selection
    INT_CMP = {"eq": "==", "ne": "!=", "lt": "<", "le": "<=", "gt": ">", "ge": ">=",
               "lo": "<", "ls": "<=", "hi": ">", "hs": ">="}

    def op_setp(self, ins, mods, a):
        cmp = mods[0]
        w, kind = self.type_of(mods)
        combine = [m for m in mods if m in ("and", "or", "xor")]
        if kind == "f":
            e = "FCMP(%r, %s, %s, %s)" % (cmp, self.src(a[1], w), self.src(a[2], w), "ftz" in mods)
        else:
            x, y = self.src(a[1], w), self.src(a[2], w)
            if kind == "s" and cmp not in ("lo", "ls", "hi", "hs"):
                x, y = self.signed(x, w), self.signed(y, w)
            e = "int(%s %s %s)" % (x, self.INT_CMP[cmp], y)
        dests = a[0].split("|")
        out = ["_c = %s" % e]
        if combine:
            c = self.src(a[3], 1)
            pyop = {"and": "&", "or": "|", "xor": "^"}[combine[0]]
            out += ["%s = _c %s %s" % (self.dst(dests[0]), pyop, c)]
            if len(dests) > 1:
                out += ["%s = (1 - _c) %s %s" % (self.dst(dests[1]), pyop, c)]
        else:
            out.append("%s = _c" % self.dst(dests[0]))
            if len(dests) > 1:
                out.append("%s = 1 - _c" % self.dst(dests[1]))
        return out

    def op_selp(self, ins, mods, a):
        w, _ = self.type_of(mods)
        return ["%s = %s if %s else %s" % (self.dst(a[0]), self.src(a[1], w), self.src(a[3], 1),
                                           self.src(a[2], w))]

    def op_mov(self, ins, mods, a):
        w, _ = self.type_of(mods)
        d, s = a[0], a[1]
        if s.startswith("{"):  # pack
            parts = [x.strip() for x in s.strip("{}").split(",")]
            pw = w // len(parts)
            e = " | ".join("(%s << %d)" % (self.src(x, pw), i * pw) for i, x in enumerate(parts))
            return ["%s = %s" % (self.dst(d), e)]
        if d.startswith("{"):  # unpack
            parts = [x.strip() for x in d.strip("{}").split(",")]
            pw = w // len(parts)
            out = ["_x = %s" % self.src(s, w)]
            out += ["%s = (_x >> %d) & %s" % (self.dst(x), i * pw, _mask(pw))
                    for i, x in enumerate(parts) if x != "_"]
            return out
        return ["%s = %s" % (self.dst(d), self.src(s, w))]

    def op_cvt(self, ins, mods, a):
        types = [m for m in mods if m in TYPES]
        if len(types) != 2:
            raise PtxError("cvt types")
        (dw, dk), (sw, sk) = TYPES[types[0]], TYPES[types[1]]
        rnd = [m for m in mods if m in ("rn", "rz", "rm", "rp", "rni", "rzi", "rmi", "rpi")]
        ftz = "ftz" in mods
        if "sat" in mods:
            raise PtxError("cvt.sat")
        x = self.src(a[1], sw)
        if dk == "f" and sk == "f":
            if dw == sw == 32:
                if rnd and rnd[0] in ("rni", "rzi", "rmi", "rpi"):
                    raise PtxError("cvt f32 integer rounding")
                return ["%s = %s" % (self.dst(a[0]), x)]
            raise PtxError("cvt between float widths")
        if dk == "f":
            if dw != 32 or not rnd:
                raise PtxError("cvt to float")
            v = self.signed(x, sw) if sk == "s" else x
            return ["%s = F32INT(%s, %r)" % (self.dst(a[0]), v, rnd[0])]
        if sk == "f":
            if sw != 32 or not rnd:
                raise PtxError("cvt from float")
            return ["%s = F32TOINT(%s, %r, %d, %s, %s)" % (self.dst(a[0]), x, rnd[0], dw, dk == "s", ftz)]
        v = self.signed(x, sw) if sk == "s" else x
        return ["%s = %s & %s" % (self.dst(a[0]), v, _mask(dw))]

    def op_cvta(self, ins, mods, a):
        to = "to" in mods
        space = [m for m in mods if m in ("global", "shared", "local", "const", "param")][0]
        x = self.src(a[1], 64)
        if space == "global":
            return ["%s = %s" % (self.dst(a[0]), x)]
        window = {"shared": SHARED_WINDOW, "local": LOCAL_WINDOW}[space]
        if to:
            return ["%s = X.from_generic(%s, %d)" % (self.dst(a[0]), x, window)]
        return ["%s = %s + %d" % (self.dst(a[0]), x, window)]

    # floating point
    def _fbinary(self, ins, what, mods, a):
        w, _ = self.type_of(mods)
        if w != 32:
            raise PtxError("f64")
        rnd = [m for m in mods if m in ("rn", "rz", "rm", "rp")]
        if not rnd:
            if what == "div" or "approx" in mods or "full" in mods:
                raise PtxError("division without an exact rounding mode")
            rnd = ["rn"]
        self._no_mods(mods, {"rn", "rz", "rm", "rp", "ftz"})
        return ["%s = FBIN(%r, %s, %s, %r, %s)" % (self.dst(a[0]), what, self.src(a[1], 32),
                                                    self.src(a[2], 32), rnd[0], "ftz" in mods)]

    def op_rcp(self, ins, mods, a):
        # rcp.approx: PTX bounds its error by one ulp; run here as the
        # correctly rounded reciprocal, which lies inside that bound
        w, _ = self.type_of(mods)
        if w != 32 or "approx" not in mods:
            raise PtxError("rcp form")
        self._no_mods(mods, {"approx", "ftz"})
        return ["%s = FBIN('div', 0x3F800000, %s, 'rn', %s)" % (self.dst(a[0]), self.src(a[1], 32),
                                                              "ftz" in mods)]

    def op_fma(self, ins, mods, a):
        rnd = [m for m in mods if m in ("rn", "rz", "rm", "rp")]
        w, _ = self.type_of(mods)
        if w != 32 or not rnd:
            raise PtxError("fma form")
        self._no_mods(mods, {"rn", "rz", "rm", "rp", "ftz"})
        return ["%s = FFMA(%s, %s, %s, %r, %s)" % (self.dst(a[0]), self.src(a[1], 32), self.src(a[2], 32),
                                                   self.src(a[3], 32), rnd[0], "ftz" in mods)]

    # memory
    def _space(self, mods):
        for s in ("global", "shared", "param", "local", "const"):
            if s in mods:
                return s
        return "generic"

    def _access_size(self, mods):
        w, kind = self.type_of(mods)
        vec = 1
        for m in mods:
            if m in ("v2", "v4", "v8"):
                vec = int(m[1])
        return w // 8, kind, vec

    def op_ld(self, ins, mods, a):
        space = self._space(mods)
        if space == "const":
            raise PtxError("const space")
        size, kind, vec = self._access_size(mods)
        addr = self.addr(a[1])
        dests = [x.strip() for x in a[0].strip("{}").split(",")] if vec > 1 else [a[0]]
        out = ["_a = %s" % addr]
        for i, d in enumerate(dests):
            # zero- or sign-extended to the destination register's width
            out.append("%s = X.ld_%s(_a + %d, %d, %s) & %s" % (
                self.dst(d), space, i * size, size, kind == "s", _mask(self.width_of(d, 8 * size))))
        return out

    def op_ldu(self, ins, mods, a):
        return self.op_ld(ins, mods, a)

    def op_st(self, ins, mods, a):
        space = self._space(mods)
        if space in ("param", "const"):
            raise PtxError("store to " + space)
        size, kind, vec = self._access_size(mods)
        addr = self.addr(a[0])
        srcs = [x.strip() for x in a[1].strip("{}").split(",")] if vec > 1 else [a[1]]
        out = ["_a = %s" % addr]
        for i, s in enumerate(srcs):
            out.append("X.st_%s(_a + %d, %d, %s)" % (space, i * size, size, self.src(s, 8 * size)))
        return out

    ATOM_OPS = {"add": "_o + _v", "and": "_o & _v", "or": "_o | _v", "xor": "_o ^ _v",
                "exch": "_v", "min": "min(_o, _v)", "max": "max(_o, _v)",
                "inc": "0 if _o >= _v else _o + 1", "dec": "_v if _o == 0 or _o > _v else _o - 1"}

    def _atomic(self, ins, mods, a, returns):
        space = self._space(mods)
        w, kind = self.type_of(mods)
        if kind == "f":
            raise PtxError("float atomics")
        ops = [m for m in mods if m in self.ATOM_OPS or m == "cas"]
        op = ops[0]
        args = a if returns else [None] + a
        out = ["_a = %s" % self.addr(args[1]), "_o = X.ld_%s(_a, %d, False)" % (space, w // 8),
               "_v = %s" % self.src(args[2], w)]
        if op == "cas":
            out.append("_n = %s if _o == _v else _o" % self.src(args[3], w))
        elif kind == "s" and op in ("min", "max"):
            out.append("_n = %s(S%d(_o), S%d(_v))" % (op, w, w))
        else:
            out.append("_n = " + self.ATOM_OPS[op])
        out.append("X.st_%s(_a, %d, _n & %s)" % (space, w // 8, _mask(w)))
        if returns:
            out.append("%s = _o" % self.dst(args[0]))
        return out

    def op_atom(self, ins, mods, a):
        return self._atomic(ins, mods, a, True)

    def op_red(self, ins, mods, a):
        return self._atomic(ins, mods, a, False)

    def op_membar(self, ins, mods, a):
        return []  # one thread runs at a time: every access is already ordered

    op_fence = op_membar

    def op_trap(self, ins, mods, a):
        return ["raise PtxError('trap')"]


# ---- helpers the generated code calls ---------------------------------------

def _fault(msg):
    raise PtxError(msg)


def _div(signed, w, what):
    lo = -(1 << (w - 1))

    def f(x, y):
        if y == 0:
            _fault("integer %s by zero" % what)
        if signed:
            x, y = x - ((x >> (w - 1)) << w), y - ((y >> (w - 1)) << w)
            if x == lo and y == -1:
                _fault("signed %s overflow" % what)
            q = abs(x) // abs(y) * (1 if (x < 0) == (y < 0) else -1)
            r = x - q * y
            return (q if what == "division" else r) & ((1 << w) - 1)
        return x // y if what == "division" else x % y
    return f


RUNTIME = {"PtxError": PtxError,
           "FBIN": f32_binary, "FFMA": f32_fma, "FCMP": f32_compare,
           "F32INT": f32_from_int, "F32TOINT": f32_to_int}
for _w in (8, 16, 24, 32, 64):
    RUNTIME["S%d" % _w] = (lambda w: lambda x: x - ((x >> (w - 1)) << w))(_w)
for _w in (16, 32, 64):
    for _s in (False, True):
        RUNTIME["DIV%s%d" % ("S" if _s else "U", _w)] = _div(_s, _w, "division")
        RUNTIME["REM%s%d" % ("S" if _s else "U", _w)] = _div(_s, _w, "remainder")


# ---- kernels compiled to basic blocks ---------------------------------------

class Compiled:
    """A kernel's basic blocks as Python functions f(R, X) -> next block,
    -(next block + 1) after a bar.sync, or None at exit."""

    def __init__(self, kernel, module):
        self.kernel = kernel
        # shared layout: static variables, then dynamic memory, with gaps
        self.shared_layout, base = [], 0x1000
        shared_addr = {}
        for name, size, align in kernel.shared:
            base = (base + 255) // 256 * 256
            shared_addr[name] = base
            self.shared_layout.append((name, base, size))
            base += size + 256
        self.dyn_base = (base + 255) // 256 * 256
        self.param_layout, pbase, param_addr = [], 0x100, {}
        for name, size, align in kernel.params:
            param_addr[name] = pbase
            self.param_layout.append((name, pbase, size))
            pbase += (size + 255) // 256 * 256 + 256
        self.local_layout, lbase, local_addr = [], 0x1000, {}
        for name, size, align in kernel.local:
            local_addr[name] = lbase
            self.local_layout.append((name, lbase, size))
            lbase += (size + 255) // 256 * 256 + 256
        tr = Translator(kernel, module, shared_addr, param_addr, local_addr)
        self.blocks, self.block_lines, self.block_sizes = [], [], []
        self._build(tr)

    def _build(self, tr):
        # split into basic blocks: a label starts one, a branch, bar.sync or exit ends one
        blocks, cur, labels = [], [], {}
        for item in self.kernel.body:
            if isinstance(item, tuple):
                if cur:
                    blocks.append(cur)
                    cur = []
                labels[item[1]] = len(blocks)
                continue
            cur.append(item)
            if item.parts[0] in ("bra", "bar", "barrier", "ret", "exit"):
                blocks.append(cur)
                cur = []
        blocks.append(cur)
        src = []
        for i, instrs in enumerate(blocks):
            lines = ["def b%d(R, X):" % i]
            ended = False
            for ins in instrs:
                op = ins.parts[0]
                guard = ""
                if ins.pred:
                    neg = ins.pred.startswith("!")
                    guard = "%sR[%r]" % ("not " if neg else "", ins.pred.lstrip("!").lstrip("%"))
                if op == "bra":
                    target = labels.get(ins.args[0])
                    if target is None:
                        raise PtxError("branch to unknown label " + ins.args[0])
                    if guard:
                        lines.append("    if %s: return %d" % (guard, target))
                    else:
                        lines.append("    return %d" % target)
                        ended = True
                    continue
                if op in ("bar", "barrier"):
                    if guard:
                        raise PtxError("unimplemented: predicated barrier (line %d)" % ins.line)
                    m = ins.parts[1:]
                    if not (m in (["sync"], ["sync", "aligned"]) or op == "barrier" and m in ([], ["sync"], ["sync", "aligned"])):
                        raise PtxError("unimplemented instruction %s (line %d)" % (ins.op, ins.line))
                    if len(ins.args) != 1 or ins.args[0] != "0":
                        raise PtxError("unimplemented: barrier %s (line %d)" % (ins, ins.line))
                    lines.append("    return %d" % -(i + 2))
                    ended = True
                    continue
                if op in ("ret", "exit"):
                    if guard:
                        lines.append("    if %s: return None" % guard)
                    else:
                        lines.append("    return None")
                        ended = True
                    continue
                code = tr.code(ins)
                if guard:
                    lines.append("    if %s:" % guard)
                    lines += ["        " + c for c in code] or ["        pass"]
                else:
                    lines += ["    " + c for c in code]
            if not ended:
                lines.append("    return %d" % (i + 1) if i + 1 < len(blocks) else "    return None")
            src += lines
            first = instrs[0].line if instrs else 0
            self.block_lines.append(first)
            self.block_sizes.append(len(instrs))
        ns = dict(RUNTIME)
        exec(compile("\n".join(src), "<ptx %s>" % self.kernel.name, "exec"), ns)
        self.blocks = [ns["b%d" % i] for i in range(len(blocks))]


class ThreadContext:
    __slots__ = ("tid", "ntid", "ctaid", "nctaid", "dyn_base", "shared", "param", "local", "glob")

    def from_generic(self, addr, window):
        if not window <= addr < window + (1 << 48):
            _fault("generic address 0x%x outside the expected window" % addr)
        return addr - window

    def _generic(self, addr):
        if addr >= LOCAL_WINDOW:
            return self.local, addr - LOCAL_WINDOW
        if addr >= SHARED_WINDOW:
            return self.shared, addr - SHARED_WINDOW
        return self.glob, addr

    def ld_global(self, a, n, s):
        return self.glob.load(a, n, s)

    def st_global(self, a, n, v):
        self.glob.store(a, n, v)

    def ld_shared(self, a, n, s):
        return self.shared.load(a, n, s)

    def st_shared(self, a, n, v):
        self.shared.store(a, n, v)

    def ld_param(self, a, n, s):
        return self.param.load(a, n, s)

    def ld_local(self, a, n, s):
        return self.local.load(a, n, s)

    def st_local(self, a, n, v):
        self.local.store(a, n, v)

    def ld_generic(self, a, n, s):
        sp, off = self._generic(a)
        return sp.load(off, n, s)

    def st_generic(self, a, n, v):
        sp, off = self._generic(a)
        sp.store(off, n, v)


ORDERS = ("forward", "reversed", "shuffled")


class Stats:
    """Counts of a launch; with one given, launch() also counts the PTX
    instructions executed (more slowly)."""

    def __init__(self):
        self.blocks = self.phases = self.instructions = 0


def launch(compiled, device, grid, block, params, dynamic_shared=0, order="forward", seed=1,
           stats=None):
    """Runs one launch. params: one entry per kernel parameter, an int (stored
    little-endian in the parameter's size) or bytes of exactly its size."""
    k = compiled.kernel
    if len(params) != len(k.params):
        raise PtxError("%s takes %d parameters, %d given" % (k.name, len(k.params), len(params)))
    if order not in ORDERS:
        raise ValueError("thread order " + order)
    param = Space("param", 0, 0)
    for (name, base, size), value in zip(compiled.param_layout, params):
        data = value if isinstance(value, (bytes, bytearray)) else (value & ((1 << 8 * size) - 1)).to_bytes(size, "little")
        if len(data) != size:
            raise PtxError("parameter %s is %d bytes, %d given" % (name, size, len(data)))
        param.segments.append((base, base + size, bytearray(data), name))
    rng = random.Random(seed)
    for b in range(grid):
        shared = Space("shared", 0, 0)
        for name, base, size in compiled.shared_layout:  # poisoned at every block start
            shared.segments.append((base, base + size, bytearray(rng.randbytes(size)), name))
        if dynamic_shared:
            shared.segments.append((compiled.dyn_base, compiled.dyn_base + dynamic_shared,
                                    bytearray(rng.randbytes(dynamic_shared)), "dynamic"))
        threads = []
        for t in range(block):
            x = ThreadContext()
            x.tid, x.ntid, x.ctaid, x.nctaid = t, block, b, grid
            x.dyn_base, x.shared, x.param, x.glob = compiled.dyn_base, shared, param, device.glob
            local = Space("local", 0, 0)
            for name, base, size in compiled.local_layout:
                local.segments.append((base, base + size, bytearray(rng.randbytes(size)), name))
            x.local = local
            threads.append([{}, x, 0])  # registers, context, next basic block
        live = list(range(block))
        while live:
            if order == "reversed":
                live.reverse()
            elif order == "shuffled":
                rng.shuffle(live)
            at = {}
            for t in live:
                regs, x, nb = threads[t]
                nb = _run_thread(compiled, regs, x, nb, b, t, stats)
                threads[t][2] = nb
                if nb is not None:
                    at.setdefault(nb, []).append(t)
            if len(at) > 1:
                where = ", ".join("PTX line %d: threads %s" % (compiled.block_lines[nb - 1] if nb > 0 else 0,
                                                               _span(ts)) for nb, ts in at.items())
                raise PtxError("%s block %d: threads wait at different barriers (%s)" % (k.name, b, where))
            live = sorted(t for ts in at.values() for t in ts)
            if stats:
                stats.phases += 1
        if stats:
            stats.blocks += 1


def _span(ts):
    ts = sorted(ts)
    return "%d..%d (%d)" % (ts[0], ts[-1], len(ts)) if len(ts) > 1 else str(ts[0])


def _run_thread(compiled, regs, x, nb, block, thread, stats=None):
    blocks = compiled.blocks
    sizes = compiled.block_sizes if stats else None
    try:
        while True:
            if sizes:
                stats.instructions += sizes[nb]
            r = blocks[nb](regs, x)
            if r is None:
                return None
            if r < 0:
                return -r - 1  # resume after the barrier
            nb = r
    except KeyError as e:
        raise PtxError("%s block %d thread %d: read of %s, which was never written (basic block at PTX line %d)" %
                       (compiled.kernel.name, block, thread, "the carry flag" if e.args[0] == "%cc" else "%" + str(e.args[0]),
                        compiled.block_lines[nb]))
    except PtxError as e:
        raise PtxError("%s block %d thread %d (basic block at PTX line %d): %s" %
                       (compiled.kernel.name, block, thread, compiled.block_lines[nb], e))


def load_module(paths):
    texts = []
    for p in paths:
        with open(p) as f:
            texts.append(f.read())
    return Module(texts)
