// The translation of result words into the status codes of the driver's status table: every
// word it names, the security words by their high half, and the sign rule for all others.
#include <gtest/gtest.h>

#include <cstdint>

#include "kernel/result_mapping.h"

namespace cm::kernel {
namespace {

struct Row {
  uint32_t result;
  uint32_t status;
};

// Written out from the contract's words and the Windows status codes, not from the driver.
constexpr Row kRows[] = {
    {0x00000000, 0x00000000},  // CM_OK: STATUS_SUCCESS
    {0x00000001, 0x000001F4},  // CM_S_FALSE
    {0x80000040, 0xC0000027},  // CM_E_UNEXPECTED: STATUS_UNWIND
    {0x80000041, 0xC000009A},  // CM_E_OUT_OF_MEMORY: STATUS_INSUFFICIENT_RESOURCES
    {0x80000042, 0xC00000BB},  // CM_E_NOT_SUPPORTED: STATUS_NOT_SUPPORTED
    {0x80000043, 0xC0000002},  // CM_E_NOT_IMPLEMENTED: STATUS_NOT_IMPLEMENTED
    {0x80000044, 0xC0000023},  // CM_E_BUFFER_TOO_SMALL: STATUS_BUFFER_TOO_SMALL
    {0x80000045, 0xC0000022},  // CM_E_ACCESS_DENIED: STATUS_ACCESS_DENIED
    {0x80000046, 0xC000000D},  // CM_E_INVALID_ARGUMENT: STATUS_INVALID_PARAMETER
    {0x8000004a, 0xC0000272},  // CM_E_MISMATCH: STATUS_NO_MATCH
    {0x8000004b, 0xC0000001},  // CM_E_FAILED: STATUS_UNSUCCESSFUL
    {0x8000004c, 0xC0000225},  // CM_E_NOT_FOUND: STATUS_NOT_FOUND
    {0x8000004d, 0xC0000718},  // STATUS_ALREADY_REGISTERED
    {0x80000051, 0xC0000703},  // STATUS_REQUEST_CANCELED
    {0x80000057, 0xC0000010},  // STATUS_INVALID_DEVICE_REQUEST
    {0x80000059, 0xC0000185},  // STATUS_IO_DEVICE_ERROR
    {0x8000005a, 0xC000A000},  // CM_E_INVALID_SIGNATURE: STATUS_INVALID_SIGNATURE
    {0x8000005b, 0xC0000059},  // STATUS_REVISION_MISMATCH
    {0x8000005c, 0xC0000206},  // STATUS_INVALID_BUFFER_SIZE
    {0x8000005d, 0xC0000024},  // STATUS_OBJECT_TYPE_MISMATCH
    {0x8000005e, 0xC000000D},  // STATUS_INVALID_PARAMETER
    {0x80000062, 0xC000003C},  // CM_E_OVERFLOW: STATUS_DATA_OVERRUN
    {0x80000063, 0xC00000A3},  // STATUS_DEVICE_NOT_READY
    {0x80000064, 0xC0000031},  // STATUS_INVALID_QUOTA_LOWER
    {0x80000065, 0xC000003C},  // CM_E_DATA_TOO_LONG: STATUS_DATA_OVERRUN
    {0x80000067, 0xC0000021},  // STATUS_ALREADY_COMMITTED
    {0x8000006a, 0xC0000184},  // CM_E_INVALID_STATE: STATUS_INVALID_DEVICE_STATE
    {0x8000006b, 0xC000000A},  // CM_E_NOT_INITIALIZED: STATUS_BAD_INITIAL_PC
    {0x8000006c, 0xC000009A},  // CM_E_RESOURCES_RESTRICTED: STATUS_INSUFFICIENT_RESOURCES
    {0x80000071, 0xC000A000},  // STATUS_INVALID_SIGNATURE
    {0x80000073, 0xC0000186},  // STATUS_DEVICE_PROTOCOL_ERROR
    {0x80000221, 0xC0000189},  // STATUS_TOO_LATE
    // CM_E_MODULE_ERROR to CM_E_RESEED_REQUIRED: the same low half under 0xC1F0.
    {0xa1f00001, 0xC1F00001},
    {0xa1f00002, 0xC1F00002},
    {0xa1f00003, 0xC1F00003},
    {0xa1f00004, 0xC1F00004},
    {0xa1f00005, 0xC1F00005},
    {0xa1f00006, 0xC1F00006},
    {0xa1f00007, 0xC1F00007},
    {0xa1f00008, 0xC1F00008},
    {0xa1f00009, 0xC1F00009},
    {0xa1f0000a, 0xC1F0000A},
    // Everything else by its sign: failures are STATUS_UNSUCCESSFUL, successes STATUS_SUCCESS.
    {0xa1f00000, 0xC0000001},  // just outside the security words
    {0xa1f0000b, 0xC0000001},
    {0xa1f10001, 0xC0000001},
    {0x80000000, 0xC0000001},
    {0x8000003f, 0xC0000001},  // just outside the named general words
    {0x80000047, 0xC0000001},
    {0x80000222, 0xC0000001},
    {0x800000ff, 0xC0000001},
    {0xC0000001, 0xC0000001},  // a status code is no result word
    {0xffffffff, 0xC0000001},
    {0x00000002, 0x00000000},
    {0x000001F4, 0x00000000},
    {0x7fffffff, 0x00000000},
};

class ResultMapping : public ::testing::TestWithParam<Row> {};

TEST_P(ResultMapping, GivesTheStatusCode) {
  EXPECT_EQ(static_cast<uint32_t>(MapResultToStatus(static_cast<CM_RESULT>(GetParam().result))), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Words, ResultMapping, ::testing::ValuesIn(kRows), [](const auto& row) {
  char name[24];
  std::snprintf(name, sizeof(name), "Word%08x", static_cast<unsigned>(row.param.result));
  return std::string(name);
});

// The status table's wrapper passes every argument on unchanged and translates only the result.
CM_RESULT CM_CALL Echo(int32_t word, uint32_t* seen, const void* pointer) {
  *seen = static_cast<uint32_t>(word);
  return pointer != nullptr ? word : CM_E_INVALID_ARGUMENT;
}

TEST(StatusOf, PassesArgumentsOnAndTranslatesTheResult) {
  uint32_t seen = 0;
  const int marker = 0;
  EXPECT_EQ(StatusOf<Echo>::entry(CM_S_FALSE, &seen, &marker), 0x1F4);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(static_cast<uint32_t>(StatusOf<Echo>::entry(CM_E_MISMATCH, &seen, nullptr)), 0xC000000Du);
  EXPECT_EQ(seen, 0x8000004au);
}

}  // namespace
}  // namespace cm::kernel
