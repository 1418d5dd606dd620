#!/usr/bin/env python3
"""The interpreter's own semantics on small PTX kernels: widths, the carry
flag, shift clamps, saturating conversions, f32 rounding against independent
oracles, and the faults (division by zero, a register never written, memory
bounds and alignment, barriers, unimplemented instructions)."""
import fractions
import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx  # noqa: E402

HEADER = ".version 9.0\n.target sm_75\n.address_size 64\n"


def kernel(body, regs=".reg .pred %p<8>;\n.reg .b32 %r<40>;\n.reg .b64 %rd<20>;\n.reg .b32 %f<10>;",
           shared=""):
    return HEADER + """
.extern .shared .align 16 .b8 dyn[];
.visible .entry k(.param .u64 out, .param .u64 in)
{
%s
%s
ld.param.u64 %%rd1, [out];
cvta.to.global.u64 %%rd1, %%rd1;
ld.param.u64 %%rd2, [in];
cvta.to.global.u64 %%rd2, %%rd2;
mov.u32 %%r39, %%tid.x;
%s
ret;
}
""" % (regs, shared, body)


def run(body, inputs=(), outputs=8, grid=1, block=1, order="forward", shared="", dyn=0):
    m = ptx.Module([kernel(body, shared=shared)])
    c = ptx.Compiled(m.kernels["k"], m)
    dev = ptx.Device()
    out = dev.alloc(4 * outputs * grid * block)
    inp = dev.alloc(4 * max(1, len(inputs)), b"".join((v & 0xFFFFFFFF).to_bytes(4, "little") for v in inputs) or bytes(4))
    ptx.launch(c, dev, grid, block, [out, inp], dyn, order)
    return dev.words(out, outputs * grid * block)


def f32(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def f32_value(b):
    x = ptx.f32_decode(b)
    neg, num, den = ptx.f32_ratio(x)
    return fractions.Fraction(num, den) * (-1 if neg else 1)


def next_up(b):
    return b + 1 if b < 0x80000000 else (b - 1 if b != 0x80000000 else 1)


class Integers(unittest.TestCase):
    def test_carry_chain_and_borrow(self):
        # 96-bit a + b and a - b word by word, against Python integers
        rng = random.Random(1)
        for _ in range(20):
            a, b = rng.getrandbits(96), rng.getrandbits(96)
            words = [(a >> (32 * i)) & 0xFFFFFFFF for i in range(3)] + [(b >> (32 * i)) & 0xFFFFFFFF for i in range(3)]
            got = run("""
ld.global.u32 %r1, [%rd2]; ld.global.u32 %r2, [%rd2+4]; ld.global.u32 %r3, [%rd2+8];
ld.global.u32 %r4, [%rd2+12]; ld.global.u32 %r5, [%rd2+16]; ld.global.u32 %r6, [%rd2+20];
add.cc.u32 %r7, %r1, %r4; addc.cc.u32 %r8, %r2, %r5; addc.cc.u32 %r9, %r3, %r6; addc.u32 %r10, 0, 0;
sub.cc.u32 %r11, %r1, %r4; subc.cc.u32 %r12, %r2, %r5; subc.cc.u32 %r13, %r3, %r6; subc.u32 %r14, 0, 0;
st.global.u32 [%rd1], %r7; st.global.u32 [%rd1+4], %r8; st.global.u32 [%rd1+8], %r9; st.global.u32 [%rd1+12], %r10;
st.global.u32 [%rd1+16], %r11; st.global.u32 [%rd1+20], %r12; st.global.u32 [%rd1+24], %r13; st.global.u32 [%rd1+28], %r14;
""", words)
            s = sum(w << (32 * i) for i, w in enumerate(got[:4]))
            d = sum(w << (32 * i) for i, w in enumerate(got[4:]))
            self.assertEqual(s, a + b)
            self.assertEqual(d, (a - b) % (1 << 128))

    def test_mad_carry(self):
        a, b, c = 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF
        got = run("""
mov.u32 %r1, %s; mov.u32 %r2, %s; mov.u32 %r3, %s;
mad.lo.cc.u32 %r4, %r1, %r2, %r3; madc.hi.cc.u32 %r5, %r1, %r2, %r3; addc.u32 %r6, 0, 0;
st.global.u32 [%rd1], %r4; st.global.u32 [%rd1+4], %r5; st.global.u32 [%rd1+8], %r6;
""".replace("%s", "{}").format(a, b, c))
        p = a * b
        lo = (p & 0xFFFFFFFF) + c
        hi = (p >> 32) + c + (lo >> 32)
        self.assertEqual(got[:3], [lo & 0xFFFFFFFF, hi & 0xFFFFFFFF, hi >> 32])

    def test_shift_clamps_and_funnel(self):
        got = run("""
mov.u32 %r1, 0x80000001; mov.u32 %r2, 33; mov.u32 %r3, 0x12345678;
shl.b32 %r4, %r1, %r2; shr.u32 %r5, %r1, %r2; shr.s32 %r6, %r1, %r2;
shf.l.wrap.b32 %r7, %r3, %r1, %r2; shf.r.clamp.b32 %r8, %r3, %r1, %r2;
shf.l.clamp.b32 %r9, %r3, %r1, 4;
st.global.u32 [%rd1], %r4; st.global.u32 [%rd1+4], %r5; st.global.u32 [%rd1+8], %r6;
st.global.u32 [%rd1+12], %r7; st.global.u32 [%rd1+16], %r8; st.global.u32 [%rd1+20], %r9;
""")
        self.assertEqual(got[:3], [0, 0, 0xFFFFFFFF])
        self.assertEqual(got[3], ((0x80000001 << 1) | (0x12345678 >> 31)) & 0xFFFFFFFF)  # wrap: 33 & 31 = 1
        self.assertEqual(got[4], 0x80000001)  # clamped to 32: the high word
        self.assertEqual(got[5], ((0x80000001 << 4) | (0x12345678 >> 28)) & 0xFFFFFFFF)

    def test_widths_and_conversions(self):
        got = run("""
mov.u32 %r1, 0xFFFFFFFF; mov.u32 %r2, 0xFFFFFFFE;
mul.hi.u32 %r3, %r1, %r2; mul.hi.s32 %r4, %r1, %r2; mul.wide.u32 %rd3, %r1, %r2;
cvt.u32.u64 %r5, %rd3; shr.u64 %rd4, %rd3, 32; cvt.u32.u64 %r6, %rd4;
cvt.s64.s32 %rd5, %r1; shr.u64 %rd6, %rd5, 32; cvt.u32.u64 %r7, %rd6;
clz.b32 %r8, 0; popc.b32 %r9, %r1; bfi.b64 %rd7, %rd3, 0, 8, 16; cvt.u32.u64 %r10, %rd7;
st.global.u32 [%rd1], %r3; st.global.u32 [%rd1+4], %r4; st.global.u32 [%rd1+8], %r5;
st.global.u32 [%rd1+12], %r6; st.global.u32 [%rd1+16], %r7; st.global.u32 [%rd1+20], %r8;
st.global.u32 [%rd1+24], %r9; st.global.u32 [%rd1+28], %r10;
""")
        p = 0xFFFFFFFF * 0xFFFFFFFE
        self.assertEqual(got, [p >> 32, 0, p & 0xFFFFFFFF, p >> 32, 0xFFFFFFFF, 32, 32, (p & 0xFFFF) << 8])

    def test_cvt_rzi_saturates(self):
        cases = [(f32(-1.5), 0), (f32(3.99), 3), (f32(4294967296.0), 0xFFFFFFFF), (0x7FC00000, 0),
                 (0x7F800000, 0xFFFFFFFF), (f32(2.5), 2)]
        body = "".join("mov.b32 %%f1, 0f%08X; cvt.rzi.u32.f32 %%r1, %%f1; st.global.u32 [%%rd1+%d], %%r1;\n"
                       % (b, 4 * i) for i, (b, _) in enumerate(cases))
        self.assertEqual(run(body)[:len(cases)], [w for _, w in cases])


class Floats(unittest.TestCase):
    def test_mul_add_rn_against_double(self):
        # products of two f32 and sums of close exponents are exact in double:
        # the double's conversion to float is then the correctly rounded result
        rng = random.Random(2)
        for _ in range(3000):
            a = f32(rng.uniform(-1, 1) * 2.0 ** rng.randint(-60, 60))
            b = f32(rng.uniform(-1, 1) * 2.0 ** rng.randint(-60, 60))
            fa, fb = (struct.unpack("<f", struct.pack("<I", x))[0] for x in (a, b))
            self.assertEqual(ptx.f32_binary("mul", a, b, "rn"), f32(fa * fb))
            c = f32(fa * 1.75)
            fc = struct.unpack("<f", struct.pack("<I", c))[0]
            self.assertEqual(ptx.f32_binary("add", a, c, "rn"), f32(fa + fc))

    def test_div_rounding_modes_bracket_the_exact_quotient(self):
        rng = random.Random(3)
        for _ in range(2000):
            a, b = rng.getrandbits(31), rng.getrandbits(31) | 1
            a, b = a & 0x7F7FFFFF, b & 0x7F7FFFFF
            if (b & 0x7F800000) == 0:
                continue
            exact = f32_value(a) / f32_value(b)
            down, up = ptx.f32_binary("div", a, b, "rz"), ptx.f32_binary("div", a, b, "rp")
            near = ptx.f32_binary("div", a, b, "rn")
            if down >= 0x7F800000 or up >= 0x7F800000:
                continue
            self.assertLessEqual(f32_value(down), exact)
            self.assertGreaterEqual(f32_value(up), exact)
            self.assertTrue(up == down or up == next_up(down))
            self.assertIn(near, (down, up))
            other = up if near == down else down
            self.assertLessEqual(abs(f32_value(near) - exact), abs(f32_value(other) - exact))

    def test_int_to_float_rounds_to_even(self):
        self.assertEqual(ptx.f32_from_int(16777217, "rn"), f32(16777216.0))
        self.assertEqual(ptx.f32_from_int(16777219, "rn"), f32(16777220.0))
        self.assertEqual(ptx.f32_from_int(16777219, "rz"), f32(16777218.0))
        self.assertEqual(ptx.f32_from_int(0xFFFFFFFF, "rn"), f32(4294967296.0))


class Faults(unittest.TestCase):
    def fault(self, body, text, **kw):
        with self.assertRaises(ptx.PtxError) as e:
            run(body, **kw)
        self.assertIn(text, str(e.exception))

    def test_division_by_zero(self):
        self.fault("mov.u32 %r1, 7; mov.u32 %r2, 0; div.u32 %r3, %r1, %r2;", "by zero")
        self.fault("mov.u64 %rd3, 7; mov.u64 %rd4, 0; rem.u64 %rd5, %rd3, %rd4;", "by zero")

    def test_register_never_written(self):
        self.fault("add.s32 %r2, %r1, 1;", "%r1, which was never written")
        self.fault("addc.u32 %r2, 1, 1;", "carry flag")

    def test_memory_bounds_and_alignment(self):
        self.fault("st.global.u32 [%rd1+32], %r39;", "outside every global buffer")
        self.fault("st.global.u32 [%rd1+2], %r39;", "misaligned")
        self.fault("ld.global.u32 %r1, [%rd2+-4];", "outside")
        self.fault("mov.u32 %r1, s; ld.shared.u32 %r2, [%r1+16];", "outside every shared",
                   shared=".shared .align 4 .b8 s[16];")
        self.fault("mov.u32 %r1, dyn; st.shared.u32 [%r1+64], %r39;", "outside", dyn=64)

    def test_barriers_must_agree(self):
        body = """
setp.eq.s32 %p1, %r39, 0;
@%p1 bra $L_a;
bar.sync 0;
bra $L_b;
$L_a:
bar.sync 0;
$L_b:
"""
        self.fault(body, "different barriers", block=4)

    def test_shared_memory_is_poisoned_and_orders_differ(self):
        # each thread reads its neighbour's word after the barrier: right in
        # every order; without the barrier only some orders see the value
        body = """
mov.u32 %r1, s; shl.b32 %r2, %r39, 2; add.s32 %r3, %r1, %r2; st.shared.u32 [%r3], %r39;
BARRIER
add.s32 %r4, %r39, 1; and.b32 %r4, %r4, 7; shl.b32 %r5, %r4, 2; add.s32 %r6, %r1, %r5;
ld.shared.u32 %r7, [%r6]; mul.wide.u32 %rd3, %r39, 4; add.s64 %rd4, %rd1, %rd3; st.global.u32 [%rd4], %r7;
"""
        for order in ptx.ORDERS:
            got = run(body.replace("BARRIER", "bar.sync 0;"), outputs=1, block=8, order=order,
                      shared=".shared .align 4 .b8 s[32];")
            self.assertEqual(got, [(t + 1) % 8 for t in range(8)], order)
        got = run(body.replace("BARRIER", ""), outputs=1, block=8, order="reversed", shared=".shared .align 4 .b8 s[32];")
        self.assertNotEqual(got, [(t + 1) % 8 for t in range(8)])

    def test_unimplemented_instruction_is_named(self):
        with self.assertRaises(ptx.PtxError) as e:
            m = ptx.Module([kernel("prmt.b32 %r1, %r39, %r39, 0;")])
            ptx.Compiled(m.kernels["k"], m)
        self.assertIn("unimplemented instruction prmt.b32", str(e.exception))


if __name__ == "__main__":
    unittest.main()
