#pragma once

#include <cstdint>

// work credit of a bit range in GHz-days
double credit_ghz_days(uint32_t exponent, int bit_min, int bit_max);
