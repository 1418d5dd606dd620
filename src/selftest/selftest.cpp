#include "selftest/selftest.h"

#include "engine/tf.h"

int run_self_test(const tf_parts& run, int type) { return run_self_test_with(run, type, tf); }
