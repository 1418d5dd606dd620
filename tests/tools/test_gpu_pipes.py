#!/usr/bin/env python3
"""The calibration kit's output, from its host code run on made-up clocks
(tests/tools/gpu_pipes_format.cpp): the printed table, and a rates file
that the speed model reads and whose figures change its counts.
   test_gpu_pipes.py PATH_TO_gpu_pipes_format"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import gpu_model as g  # noqa: E402

PROGRAM = None


class KitOutput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "rates.json")

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def run_kit(self, path):
        return subprocess.run([PROGRAM, path], capture_output=True, text=True)

    def test_prints_every_rate_and_writes_what_the_model_reads(self):
        out = self.run_kit(self.path)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[0], "Made-up GPU (sm_86, 2 multiprocessors): "
                                   "thread-instructions per multiprocessor and clock")
        rates = dict(re.match(r"  (\S.*?)\s+([0-9.]+)$", l).groups() for l in lines[1:9])
        self.assertEqual(rates, {"IMAD": "64.00", "IMAD.HI": "32.00", "IMAD.WIDE": "32.00",
                                 "IADD3 with carry": "64.00", "LOP3": "64.00", "SHF": "48.00",
                                 "I2F/F2I": "16.00", "ATOMS": "32.00"})
        self.assertEqual(lines[9], "wrote " + self.path)
        self.assertEqual(os.listdir(self.dir), ["rates.json"])  # no temporary left
        data = g.load_rates(self.path)
        self.assertEqual(data["per_sm_clock"],
                         {"issue": 128, "imad": 64, "alu": 48, "fp32": 128, "cvt": 16})
        self.assertEqual((data["imad_wide_slots"], data["imad_hi_slots"], data["atoms_slots"]),
                         (2, 2, 4))
        base = g.load_rates()
        try:  # the model counts with them: IMAD.HI two slots, ATOMS four, ALU at 48
            g.use_rates(data)
            insns = [g.Insn(0, "IMAD.HI.U32 R7, R5, R6, RZ"), g.Insn(16, "ATOMS.AND RZ, [R2], R3"),
                     g.Insn(32, "SHF.R.U64 R4, R4, 0x1, R5")]
            c = g.pipe_counts(insns)
            self.assertEqual((c[g.IMAD], c[g.ISSUE], c[g.ALU]), (2, 6, 1))
            self.assertAlmostEqual(g.clocks(c), 6 / 128)
        finally:
            g.use_rates(base)

    def test_unwritable_file_fails_and_keeps_nothing(self):
        out = self.run_kit(os.path.join(self.dir, "missing", "rates.json"))
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot write", out.stderr)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    g.load_program()
    unittest.main()
