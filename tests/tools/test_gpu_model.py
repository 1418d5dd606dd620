#!/usr/bin/env python3
"""The SASS model's counting on a small hand-written function: the hot loop
is the inner loop with the multiplies, an unrolled loop counts per bit, a
subroutine once per call, and a candidate costs its slowest pipe."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import gpu_model as g  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
