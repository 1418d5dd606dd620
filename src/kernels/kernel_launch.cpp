// Launch of a trial-factoring kernel by its id.
#include "kernels/kernel_launch.h"

#include "core/params.h"
#include "core/int_types.h"
#include "kernels/tf_kernels.h"
#include "runtime/runtime.h"

namespace {

constexpr rt_dim kBlock{THREADS_PER_BLOCK};

}  // namespace

rt_error launch_ktab_kernel(int kernel, unsigned blocks, rt_stream stream, uint32_t exponent,
                            uint64_t k_base, uint32_t* k_tab, int shiftcount, int e,
                            uint32_t* res, int bit_min) {
  const rt_dim grid{blocks};
  const int96 k96 = k_to_int96(k_base);
  const int bit_min_minus_63 = bit_min - 63;
  const int192 b192 = kernel == 1 ? int192{} : pow2_int192(e);
  switch (kernel) {
    case 1:
      return rt_launch(korvex_71, grid, kBlock, 0, stream, exponent, k_to_int72(k_base), k_tab,
                       shiftcount, pow2_int144(e), res);
    case 2:
      return rt_launch(korvex_75, grid, kBlock, 0, stream, exponent, k96, k_tab, shiftcount,
                       b192, res);
    case 3:
      return rt_launch(korvex_95, grid, kBlock, 0, stream, exponent, k96, k_tab, shiftcount,
                       b192, res);
    case 4:
      return rt_launch(korvex_barrett76, grid, kBlock, 0, stream, exponent, k96, k_tab,
                       shiftcount, b192, res);
    case 5:
      return rt_launch(korvex_barrett77, grid, kBlock, 0, stream, exponent, k96, k_tab,
                       shiftcount, b192, res);
    case 6:
      return rt_launch(korvex_barrett79, grid, kBlock, 0, stream, exponent, k96, k_tab,
                       shiftcount, b192, res);
    case 7:
      return rt_launch(korvex_barrett87, grid, kBlock, 0, stream, exponent, k96, k_tab,
                       shiftcount, b192, res, bit_min_minus_63);
    case 8:
      return rt_launch(korvex_barrett88, grid, kBlock, 0, stream, exponent, k96, k_tab,
                       shiftcount, b192, res, bit_min_minus_63);
    case 9:
      return rt_launch(korvex_barrett92, grid, kBlock, 0, stream, exponent, k96, k_tab,
                       shiftcount, b192, res, bit_min_minus_63);
  }
  return RT_ERROR_INVALID_VALUE;
}

rt_error launch_gs_kernel(int kernel, unsigned blocks, size_t shared_bytes, uint32_t exponent,
                          uint64_t k_base, uint32_t* bit_array, uint32_t bits_per_block,
                          int shiftcount, int e, uint32_t* res, int bit_min) {
  const rt_dim grid{blocks};
  const int96 k96 = k_to_int96(k_base);
  const int bit_min_minus_63 = bit_min - 63;
  const int192 b192 = pow2_int192(e);
  switch (kernel) {
    case 10:
      return rt_launch(korvex_75_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res);
    case 11:
      return rt_launch(korvex_95_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res);
    case 12:
      return rt_launch(korvex_barrett76_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res);
    case 13:
      return rt_launch(korvex_barrett77_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res);
    case 14:
      return rt_launch(korvex_barrett79_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res);
    case 15:
      return rt_launch(korvex_barrett87_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res, bit_min_minus_63);
    case 16:
      return rt_launch(korvex_barrett88_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res, bit_min_minus_63);
    case 17:
      return rt_launch(korvex_barrett92_gs, grid, kBlock, shared_bytes, nullptr, exponent, k96,
                       bit_array, bits_per_block, shiftcount, b192, res, bit_min_minus_63);
  }
  return RT_ERROR_INVALID_VALUE;
}
