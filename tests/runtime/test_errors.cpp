// Errors of the runtime layer: refused launch configurations launch nothing
// and leave a sticky last error, the error texts, invalid devices and handles.
#include <string>

#include "runtime_testing.h"

using namespace runtime_testing;

namespace {

// Only thread 0 of a block increments, so the final flag counts the blocks that ran, whatever the
// block size. The increment is atomic because blocks may run at once.
KX_GLOBAL void mark(uint32_t* flag) {
  KX_FOR_EACH_THREAD(t) {
    if (t == 0) kx_atomic_inc(flag);
  }
}

class Errors : public ::testing::Test {
 protected:
  // Reading the last error also clears it, so an error left by an earlier test cannot be taken for
  // one of this test's.
  void SetUp() override { rt_get_last_error(); }
  void TearDown() override { rt_get_last_error(); }
};

TEST_F(Errors, RefusedConfigurationLaunchesNothingAndStaysTheLastErrorUntilRead) {
  struct config {
    unsigned grid, block;
    size_t shared;
    rt_error expected;
  };
  // Each row breaks one limit: an empty grid, an empty block, 1025 threads where 1024 is the most,
  // a grid of 2^31, which no longer fits a signed int, and 49153 bytes of shared memory, one over
  // 48 KiB. The last gives a different code from the others.
  const config cases[] = {
      {0, 256, 0, RT_ERROR_INVALID_CONFIGURATION},
      {1, 0, 0, RT_ERROR_INVALID_CONFIGURATION},
      {1, 1025, 0, RT_ERROR_INVALID_CONFIGURATION},
      {0x80000000u, 1, 0, RT_ERROR_INVALID_CONFIGURATION},
      {1, 256, 48 * 1024 + 1, RT_ERROR_INVALID_VALUE},
  };
  uint32_t flag = 0;
  for (const config& c : cases) {
    SCOPED_TRACE(std::to_string(c.grid) + " x " + std::to_string(c.block) + ", " +
                 std::to_string(c.shared) + " bytes");
    EXPECT_EQ(rt_launch(mark, rt_dim{c.grid}, rt_dim{c.block}, c.shared, nullptr, &flag),
              c.expected);
    // later successful calls leave it in place
    EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
    // Peeking twice shows that a peek leaves the error in place; of the two reads after it, the
    // first returns and clears it, so the second finds success.
    EXPECT_EQ(rt_peek_last_error(), c.expected);
    EXPECT_EQ(rt_peek_last_error(), c.expected);
    EXPECT_EQ(rt_get_last_error(), c.expected);
    EXPECT_EQ(rt_get_last_error(), RT_SUCCESS);
  }
  // Read after a synchronize in every round, so a kernel launched despite the refusal would have
  // shown here.
  EXPECT_EQ(flag, 0u);
  // the limits themselves are accepted
  ASSERT_EQ(rt_launch(mark, rt_dim{1}, rt_dim{1024}, 48 * 1024, nullptr, &flag), RT_SUCCESS);
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  // One block of 1024 threads adds exactly one.
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(rt_get_last_error(), RT_SUCCESS);
}

TEST_F(Errors, EveryCodeHasItsText) {
  struct text {
    rt_error code;
    const char* expected;
  };
  const text cases[] = {
      {RT_SUCCESS, "no error"},
      {RT_ERROR_INVALID_VALUE, "invalid argument"},
      {RT_ERROR_MEMORY_ALLOCATION, "out of memory"},
      {RT_ERROR_INITIALIZATION, "initialization error"},
      {RT_ERROR_LAUNCH_FAILURE, "unspecified launch failure"},
      {RT_ERROR_INVALID_CONFIGURATION, "invalid configuration argument"},
      {RT_ERROR_INVALID_DEVICE, "invalid device ordinal"},
      {RT_ERROR_INVALID_RESOURCE_HANDLE, "invalid resource handle"},
      {RT_ERROR_NOT_READY, "device not ready"},
      {12345, "unrecognized error code"},
      {-1, "unrecognized error code"},
  };
  for (const text& c : cases) EXPECT_STREQ(rt_get_error_string(c.code), c.expected) << c.code;
  // the codes are the CUDA runtime's
  EXPECT_EQ(RT_ERROR_INVALID_DEVICE, 101);
  EXPECT_EQ(RT_ERROR_NOT_READY, 600);
}

TEST_F(Errors, DeviceNumbersBeyondTheDevicesAreRefused) {
  // Three devices make 0 to 2 the valid numbers, so 3 is the first one refused.
  device_config three("devices=3");
  for (int d : {0, 2}) EXPECT_EQ(rt_set_device(d), RT_SUCCESS) << d;
  for (int d : {3, 7, -1}) {
    EXPECT_EQ(rt_set_device(d), RT_ERROR_INVALID_DEVICE) << d;
    // This clears the error of rt_set_device, so the text checked after the loop can only come
    // from the last rt_get_device_properties call.
    EXPECT_EQ(rt_get_last_error(), RT_ERROR_INVALID_DEVICE);
    rt_device_prop prop;
    EXPECT_EQ(rt_get_device_properties(&prop, d), RT_ERROR_INVALID_DEVICE) << d;
  }
  EXPECT_STREQ(rt_get_error_string(rt_get_last_error()), "invalid device ordinal");
}

TEST_F(Errors, DestroyedStreamAndForeignPointersAreRefused) {
  rt_stream s;
  ASSERT_EQ(rt_stream_create(&s), RT_SUCCESS);
  ASSERT_EQ(rt_stream_destroy(s), RT_SUCCESS);
  uint32_t flag = 0;
  EXPECT_EQ(rt_stream_query(s), RT_ERROR_INVALID_RESOURCE_HANDLE);
  EXPECT_EQ(rt_launch(mark, rt_dim{1}, rt_dim{1}, 0, s, &flag), RT_ERROR_INVALID_RESOURCE_HANDLE);
  EXPECT_EQ(rt_stream_destroy(s), RT_ERROR_INVALID_RESOURCE_HANDLE);
  // Clears the stream error, so the last read of this test sees only what the frees below record.
  EXPECT_EQ(rt_get_last_error(), RT_ERROR_INVALID_RESOURCE_HANDLE);

  void* host = nullptr;
  void* dev = nullptr;
  ASSERT_EQ(rt_host_alloc(&host, 64), RT_SUCCESS);
  ASSERT_EQ(rt_malloc(&dev, 64), RT_SUCCESS);
  EXPECT_EQ(rt_free(host), RT_ERROR_INVALID_VALUE);  // pinned memory is not device memory
  EXPECT_EQ(rt_free_host(dev), RT_ERROR_INVALID_VALUE);
  EXPECT_EQ(rt_free(&flag), RT_ERROR_INVALID_VALUE);
  EXPECT_EQ(rt_free(dev), RT_SUCCESS);
  EXPECT_EQ(rt_free_host(host), RT_SUCCESS);
  EXPECT_EQ(rt_free(nullptr), RT_SUCCESS);
  // Left by the refused frees: the three successful ones after them, null included, do not reset
  // it.
  EXPECT_EQ(rt_get_last_error(), RT_ERROR_INVALID_VALUE);
  EXPECT_EQ(flag, 0u);
}

}  // namespace
