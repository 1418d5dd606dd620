#!/usr/bin/env python3
"""The SASS model's counting on a small hand-written function: the hot loop
is the inner loop with the multiplies, an unrolled loop counts per bit, a
subroutine once per call, and a candidate costs its slowest pipe."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import gpu_model as g  # noqa: E402

g.load_program()

SASS = """
        Function : _Z16korvex_barrett76j5int96Pji6int192S0_
        /*0000*/                   IMAD.MOV.U32 R1, RZ, RZ, c[0x0][0x28] ;
        /*0010*/                   CALL.REL.NOINC 0x0100 ;
        /*0020*/                   IADD3 R2, R2, 0x1, RZ ;
        /*0030*/                   IMAD.WIDE.U32 R4, R5, R6, RZ ;
        /*0040*/                   IMAD.HI.U32 R7, R5, R6, RZ ;
        /*0050*/                   IADD3 R3, R3, -0x2, RZ ;
        /*0060*/                   ISETP.GT.AND P1, PT, R3, 0x1, PT ;
        /*0070*/               @P1 BRA 0x30 ;
        /*0080*/                   LOP3.LUT R8, R8, 0x1, RZ, 0xc0, !PT ;
        /*0090*/                   ISETP.NE.AND P0, PT, R2, 0x8, PT ;
        /*00a0*/               @P0 BRA 0x20 ;
        /*00b0*/                   EXIT ;
        /*00c0*/                   BRA 0xc0;
        /*00d0*/                   NOP;
        /*0100*/                   MUFU.RCP R9, R9 ;
        /*0110*/                   F2I.U32.TRUNC R9, R9 ;
        /*0120*/                   RET.REL.NODEC R20 0x0 ;
"""


class ModelCounts(unittest.TestCase):
    def setUp(self):
        self.fn = g.Function(g.parse_sass(SASS)["_Z16korvex_barrett76j5int96Pji6int192S0_"])

    def test_hot_loop_is_the_inner_loop_with_multiplies(self):
        self.assertEqual(self.fn.hot_loop(), (0x30, 0x70))
        self.assertEqual(self.fn.unroll((0x30, 0x70)), 2)
        self.assertEqual(self.fn.unroll((0x20, 0xa0)), 1)

    def test_pipes(self):
        c = g.pipe_counts(self.fn.span(0x30, 0x70))
        # IMAD.WIDE counts twice on the IMAD pipe, once for issue
        self.assertEqual(c, {g.ISSUE: 5, g.IMAD: 3, g.ALU: 2, g.FP32: 0, g.CVT: 0})
        self.assertAlmostEqual(g.clocks(c), 3 / 64)
        # the padding after EXIT is not code; the subroutine counts per call
        self.assertNotIn(0xc0, [i.addr for i in self.fn.live])
        sub = self.fn.calls_cost(self.fn.span(0, 0x10))
        self.assertEqual((sub[g.ISSUE], sub[g.CVT]), (3, 2))

    def test_credit_and_starting_power_as_korvex(self):
        self.assertEqual(g.starting_power(81144083, 78), 19)
        self.assertEqual(g.starting_power(66362159, 70), 19)
        # one level above 2^64: 0.016968 * 2^(79 - 48) * 1680 / p GHz-days
        self.assertAlmostEqual(g.credit(81144083, 78, 79), 0.016968 * 2 ** 31 * 1680 / 81144083)


    def test_factor_report_and_reused_counter(self):
        # a loop whose counter carries .reuse (unrolled by 2), then the report
        # of a factor behind a branch or an exit: it runs once per factor
        head = """
        Function : _Z4testv
        /*0000*/                   IMAD.WIDE.U32 R4, R5, R6, RZ ;
        /*0010*/                   IADD3 R3, PT, PT, R3, -0x2, RZ ;
        /*0020*/                   ISETP.GT.U32.AND P1, PT, R3.reuse, 0x1, PT ;
        /*0030*/               @P1 BRA 0x0 ;
        /*0040*/                   ISETP.NE.AND P0, PT, R4, 0x1, PT ;
"""
        tails = {"branch": ("""
        /*0050*/               @P0 BRA 0xa0 ;
        /*0060*/                   S2R R7, SR_LANEID ;
        /*0070*/                   ATOMG.E.ADD.STRONG.GPU PT, R3, [R2.64], R5 ;
        /*0080*/               @P0 BRA 0xa0 ;
        /*0090*/                   STG.E [R2.64], R8 ;
        /*00a0*/                   BSYNC B0 ;
        /*00b0*/                   EXIT ;
        /*00c0*/                   BRA 0xc0;
""", {0x60, 0x70, 0x80, 0x90}), "exit": ("""
        /*0050*/               @P0 EXIT ;
        /*0060*/                   S2R R7, SR_LANEID ;
        /*0070*/                   ATOMG.E.ADD.STRONG.GPU PT, R3, [R2.64], R5 ;
        /*0080*/                   STG.E [R2.64], R8 ;
        /*0090*/                   EXIT ;
        /*00a0*/                   BRA 0xa0;
""", {0x60, 0x70, 0x80, 0x90})}
        for name, (tail, report) in tails.items():
            fn = g.Function(g.parse_sass(head + tail)["_Z4testv"])
            self.assertEqual(fn.unroll(fn.hot_loop()), 2, name)
            self.assertEqual(fn.report_path(), report, name)


class ProgramFacts(unittest.TestCase):
    """The model reads the kernels, their preference and the defaults from
    korvex's source, and its pipe rates from the file the kit writes."""

    def test_kernel_table_rows_by_field(self):
        g.load_program()
        self.assertEqual(len(g.ROWS), 17)
        r = g.KERNELS["barrett87_mul32_gs"]
        self.assertEqual((r["id"], r["input"], r["family"], r["n"], r["one_bit_level"]),
                         (15, "sieve_bits", "barrett", 87, True))
        self.assertEqual(g.chosen(78, 79), "barrett87_mul32_gs")
        self.assertEqual(g.chosen(70, 71), "barrett76_mul32_gs")
        self.assertEqual(g.SIEVE_PRIMES, 82486)

    def test_unknown_family_or_column_count_stops_it(self):
        text = g.korvex_sources.source("src/kernels/kernel_table.h")
        with self.assertRaises(SystemExit):
            g.parse_kernel_table(text.replace("F, 71,", "Z, 71,"))
        with self.assertRaises(SystemExit):
            g.parse_kernel_table(text.replace("F, 71,", "F, 71, 5,"))

    def test_rates_file_in_the_kits_format(self):
        import json
        import tempfile
        base = g.load_rates()
        # the kit's output: the same keys with measured values
        kit = {"source": "measured by gpu_pipes on test (sm_86)",
               "per_sm_clock": {"issue": 128.0, "imad": 64.0, "alu": 64.0, "fp32": 128, "cvt": 16.0},
               "imad_wide_slots": 2.0, "imad_hi_slots": 2.0, "atoms_slots": 4.0}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(kit, f)
        try:
            g.use_rates(g.load_rates(f.name))
            fn = g.Function(g.parse_sass(SASS)["_Z16korvex_barrett76j5int96Pji6int192S0_"])
            c = g.pipe_counts(fn.span(0x30, 0x70))
            self.assertEqual(c[g.IMAD], 4)  # IMAD.HI now two slots
            kit["per_sm_clock"]["imad"] = 0
            with open(f.name, "w") as out:
                json.dump(kit, out)
            with self.assertRaises(ValueError):
                g.load_rates(f.name)
        finally:
            os.unlink(f.name)
            g.use_rates(base)


if __name__ == "__main__":
    unittest.main()
