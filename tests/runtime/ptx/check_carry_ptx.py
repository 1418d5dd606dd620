#!/usr/bin/env python3
"""Compiles the carry probe to PTX and checks that its carry-flag
instructions are exactly the `expect:` list of the probe, in order.
usage: check_carry_ptx.py NVCC PROBE.cu INCLUDE_DIR"""
import re
import subprocess
import sys

nvcc, probe, include = sys.argv[1:4]
expected = []
for line in open(probe):
    m = re.match(r"\s*//\s*expect:(.*)", line)
    if m:
        expected += m.group(1).split()
ptx = subprocess.run([nvcc, "-ptx", "-arch=sm_86", "-std=c++17", "-I", include, probe, "-o", "-"],
                     capture_output=True, text=True)
if ptx.returncode != 0:
    sys.exit("nvcc failed:\n" + ptx.stderr)
carry_ops = re.compile(r"^\s*((?:add|addc|sub|subc|mad|madc)(?:\.\w+)*)\s")
found = [m.group(1) for m in map(carry_ops.match, ptx.stdout.splitlines())
         if m and (".cc" in m.group(1) or m.group(1).startswith(("addc", "subc", "madc")))]
if found != expected:
    sys.exit("carry instructions in the PTX:\n  %s\nexpected:\n  %s" % (" ".join(found), " ".join(expected)))
print("%d carry primitives, each its own PTX instruction, in order" % len(found))
