#include "kernel/result_mapping.h"

namespace cm::kernel {
namespace {

struct Mapping {
  uint32_t result;
  uint32_t status;
};

// Words of the general range, some of which no entry point returns; the translation covers
// them all. The security words 0xa1f000nn map by their high half.
constexpr Mapping kMappings[] = {
    {0x00000000, 0x00000000},  // CM_OK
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
};

constexpr uint32_t kSecurityWords = 0xa1f00000, kSecurityStatuses = 0xc1f00000;
constexpr uint32_t kFirstSecurityWord = 0xa1f00001, kLastSecurityWord = 0xa1f0000a;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;

}  // namespace

int32_t MapResultToStatus(CM_RESULT result) {
  const auto word = static_cast<uint32_t>(result);
  for (const Mapping& m : kMappings) {
    if (m.result == word) return static_cast<int32_t>(m.status);
  }
  if (word >= kFirstSecurityWord && word <= kLastSecurityWord) {
    return static_cast<int32_t>(word - kSecurityWords + kSecurityStatuses);
  }
  return result < 0 ? static_cast<int32_t>(kStatusUnsuccessful) : 0;
}

}  // namespace cm::kernel
