// The driver frame's entry points.
#pragma once

#include "kernel/ddk.h"
#include "kernel/driver_state.h"

namespace cm::kernel {

// The internal device-control requests that hand out the two tables.
inline constexpr ULONG IOCTL_CM_GET_STATUS_TABLE = 0x221807;
inline constexpr ULONG IOCTL_CM_GET_DIRECT_TABLE = 0x22180B;

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS DispatchRequest(PDEVICE_OBJECT device, PIRP irp);
void UnloadDriver(PDRIVER_OBJECT driverObject);

// The last component of the registry path, backslash included, pointing into the path.
void GetServiceName(PCUNICODE_STRING path, UNICODE_STRING& service);

}  // namespace cm::kernel

// The image's entry point: sets up the security cookie, then calls DriverEntry.
extern "C" NTSTATUS DriverEntryStub(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
