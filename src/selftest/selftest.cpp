#include "selftest/selftest.h"

#include "engine/tf.h"

int run_self_test(mystuff_t* mystuff, int type) { return run_self_test_with(mystuff, type, tf); }
