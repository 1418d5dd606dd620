/*
 * Checks how many bit levels the first stage of an assignment takes: a case table for
 * first_stage_upper_level, then the k counts just below and above its limit.
 */
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "engine/tf.h"

TEST(Stages, FirstStageIsTheLargestRangeWithinTheKSpanLimit) {
  struct stage_case {
    uint32_t p;
    int bit_min, bit_max, stages, first_upper;
  };
  // The limit lies between those two spans: from 60 to 73, exponent 4294967291 covers about 1.1e12
  // k and fits, to 74 about 2.2e12.
  const stage_case cases[] = {
      {66362159, 64, 72, 1, 67},  // up to 68 spans 2084781186110 k, up to 67 972897886851
      {66362159, 64, 72, 0, 72}, {66362159, 64, 67, 1, 67},
      {1000003, 64, 72, 1, 65},  // even one level exceeds the limit: still one level
      {66362159, 70, 71, 1, 71}, {4294967291U, 60, 75, 1, 73},
  };
  for (const auto& c : cases) {
    assignment_stage stage;
    stage.exponent = c.p;
    stage.bit_min = c.bit_min;
    stage.bit_max_total = c.bit_max;
    EXPECT_EQ(first_stage_upper_level(stage, c.stages), c.first_upper) << c.p << " " << c.bit_min;
  }
  EXPECT_EQ(k_limit_for_bits(68, 66362159) - k_limit_for_bits(64, 66362159), 2084781186110ULL);
  EXPECT_EQ(k_limit_for_bits(67, 66362159) - k_limit_for_bits(64, 66362159), 972897886851ULL);
}
