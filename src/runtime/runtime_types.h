// Handle types of the GPU runtime layer, separate so that the central record
// can hold them without pulling in the whole layer.
#pragma once

struct rt_stream_impl;
typedef rt_stream_impl* rt_stream;  // nullptr is the default stream

typedef int rt_error;  // 0 = success; values follow the CUDA runtime's numbering
