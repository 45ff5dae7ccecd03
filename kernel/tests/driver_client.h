// What a kernel-mode client of ferrodrv.sys knows and does, for the programs that drive the
// driver in the emulated kernel: the driver's names, requests, status codes and pool tags, and
// the steps every client takes (load, open the device, fetch a table). No test framework here:
// the load probe and the speed report use it as well.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ferrolib.h"
#include "tests/common/beside_program.h"
#include "tools/ferrokern/ferrokern.h"
#include "tools/ferrokern/table_requests.h"

namespace ferro_test::driver {

// The internal device-control requests that hand out the two tables, and their output record.
using ferrokern::tables::ExportTableReference;
using ferrokern::tables::kGetDirectTable;
using ferrokern::tables::kGetStatusTable;

// The device of the service "\ferrodrv" (any other accepted service name gets "\Device" + it).
inline constexpr wchar_t kDefaultDevice[] = L"\\Device\\qx_cm.{EE198DD8-F4ED-4799-A748-5A130DE3050E}";

constexpr int32_t Status(uint32_t code) { return static_cast<int32_t>(code); }
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusFalse = 0x1F4;  // CM_S_FALSE through the status table
inline constexpr int32_t kStatusUnsuccessful = Status(0xC0000001);
inline constexpr int32_t kStatusBadInitialPc = Status(0xC000000A);  // CM_E_NOT_INITIALIZED
inline constexpr int32_t kStatusInvalidParameter = Status(0xC000000D);
inline constexpr int32_t kStatusInvalidDeviceRequest = Status(0xC0000010);
inline constexpr int32_t kStatusAccessDenied = Status(0xC0000022);
inline constexpr int32_t kStatusBufferTooSmall = Status(0xC0000023);
inline constexpr int32_t kStatusObjectNameInvalid = Status(0xC0000033);
inline constexpr int32_t kStatusNoMatch = Status(0xC0000272);  // CM_E_MISMATCH
inline constexpr int32_t kBadDriverObject = Status(0xEBADEBAD);

// Pool tags as the allocation passes them; the bytes in memory spell the name.
inline constexpr uint32_t kPageableTag = 0x50504D43;     // "CMPP": working memory, CM_ALLOC_PAGEABLE
inline constexpr uint32_t kNonPageableTag = 0x504E4D43;  // "CMNP": working memory otherwise
inline constexpr uint32_t kImageTag = 0x46495053;        // "SPIF": the image copies of the rebuild
inline constexpr uint32_t kDeviceNameTag = 0x46444E4D;   // "MNDF": the device name built at entry

inline constexpr uint32_t kNonPagedPool = 0, kPagedPool = 1, kNonPagedPoolNx = 0x200;
inline constexpr uint32_t kZeroAllocation = 0x400;

inline std::wstring DriverPath() { return BesideThisProgram(L"ferrodrv.sys"); }

// Load options for the service at the end of `registryPath` (a full path), or for a service
// name under the usual services key.
inline ferrokern::LoadOptions RegistryPath(std::wstring_view registryPath) {
  ferrokern::LoadOptions options;
  options.registryPath = registryPath;
  return options;
}
inline ferrokern::LoadOptions Service(std::wstring_view name) {
  return RegistryPath(std::wstring(ferrokern::kServicesKey) + std::wstring(name));
}

// The table a request hands out, or null when the request did not deliver one.
inline const ExportTable* FetchTable(ferrokern::Kernel& kernel, ferrokern::Handle handle, uint32_t code) {
  ExportTableReference reference;
  std::memset(&reference, 0, sizeof(reference));
  const ferrokern::Completion c = kernel.InternalDeviceControl(handle, code, nullptr, 0, &reference, sizeof(reference));
  return c.returned == kStatusSuccess && c.status == kStatusSuccess && reference.size == sizeof(reference)
             ? reference.table
             : nullptr;
}

}  // namespace ferro_test::driver
