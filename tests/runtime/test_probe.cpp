// The dialect probe on the CPU device: barriers, static and dynamic shared
// memory, per-thread values and atomics over many blocks, every output word
// checked against the host's own computation.
#include <gtest/gtest.h>

#include "runtime/dialect_probe.h"

TEST(DialectProbe, EveryWordRightForBlockShapes) {
  struct shape {
    unsigned blocks, threads;
  };
  for (const shape s :
       {shape{1, 1}, shape{1, 1024}, shape{3, 2}, shape{257, 256}, shape{2000, 32}, shape{64, 512}})
    EXPECT_EQ(dialect_probe_check(s.blocks, s.threads, nullptr), 0)
        << s.blocks << " blocks of " << s.threads;
}
