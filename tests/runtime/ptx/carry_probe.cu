// Probe of the carry-chain primitives: compiled to PTX, each call must be
// exactly its instruction, in this order (check_carry_ptx.py reads the list).
// expect: add.cc.u32 addc.cc.u32 addc.u32 sub.cc.u32 subc.cc.u32 subc.u32
// expect: mad.lo.cc.u32 madc.lo.cc.u32 madc.lo.u32 mad.hi.cc.u32 madc.hi.cc.u32 madc.hi.u32
#include "runtime/dialect.h"

__global__ void carry_probe(const uint32_t* in, uint32_t* out) {
  const uint32_t a = in[0], b = in[1], c = in[2];
  kx_carry k;
  out[0] = k.add_cc(a, b);
  out[1] = k.addc_cc(a, c);
  out[2] = k.addc(b, c);
  out[3] = k.sub_cc(a, b);
  out[4] = k.subc_cc(a, c);
  out[5] = k.subc(b, c);
  out[6] = k.mad_lo_cc(a, b, c);
  out[7] = k.madc_lo_cc(b, c, a);
  out[8] = k.madc_lo(c, a, b);
  out[9] = k.mad_hi_cc(a, b, c);
  out[10] = k.madc_hi_cc(b, c, a);
  out[11] = k.madc_hi(c, a, b);
}
