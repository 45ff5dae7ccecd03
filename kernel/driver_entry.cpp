// The driver frame: entry (image rebuild and power-up tests before anything else), the device
// through which other drivers fetch the tables, request dispatch and unload.
#include "kernel/driver_entry.h"

#include <cstring>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "integrity/integrity_record.h"
#include "integrity/kernel_rebuild.h"
#include "kernel/kernel_tables.h"
#include "kernel/result_mapping.h"
#include "selftest/power_up.h"
#include "ossl/cm_ossl_memory.h"
#include "ossl/cm_ossl_cpu.h"

namespace cm::kernel {
namespace {

constexpr NTSTATUS kBadDriverObject = static_cast<NTSTATUS>(0xEBADEBAD);
constexpr ULONG kPoolZeroingInformation = 227;
constexpr ULONG kDeviceNameTag = 0x46444E4D;  // "MNDF"
constexpr ULONG kOutputReferenceSize = 16;
constexpr ULONG kMethodNeither = 3;
constexpr ULONG kNumberOfMajorFunctions = 28;

constinit DriverState g_driver{};

const wchar_t kServicePrefix[] = L"\\ferrodrv";
const wchar_t kDefaultDeviceName[] = L"\\Device\\qx_cm.{EE198DD8-F4ED-4799-A748-5A130DE3050E}";
const wchar_t kDevicePrefix[] = L"\\Device";

UNICODE_STRING Constant(const wchar_t* text, size_t characters) {
  const auto bytes = static_cast<USHORT>(characters * sizeof(wchar_t));
  return {bytes, bytes, const_cast<wchar_t*>(text)};
}

using NtQuerySystemInformationFunction = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// Whether the system zeroes pool requested with the zeroing flag.
bool SystemZeroesPool() {
  UNICODE_STRING name = Constant(L"NtQuerySystemInformation", 24);
  auto query = reinterpret_cast<NtQuerySystemInformationFunction>(MmGetSystemRoutineAddress(&name));
  if (query == nullptr) return false;
  UCHAR zeroing = 0;
  return NT_SUCCESS(query(kPoolZeroingInformation, &zeroing, 1, nullptr)) && zeroing != 0;
}

bool RegistryPathUsable(PCUNICODE_STRING path) {
  return path != nullptr && path->Length != 0 && path->Buffer != nullptr && path->Length % 2 == 0 &&
         path->MaximumLength % 2 == 0 && path->Length <= path->MaximumLength;
}

// The device's name from the service name S: the fixed name for "\ferrodrv", "\Device" + S for
// a longer S that starts with it (letter case aside); `buffer` receives any pool allocation.
NTSTATUS DeviceName(const UNICODE_STRING& service, UNICODE_STRING& name, PWCH& buffer) {
  UNICODE_STRING prefix = Constant(kServicePrefix, std::size(kServicePrefix) - 1);
  if (service.Length < prefix.Length) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING start = {prefix.Length, prefix.Length, service.Buffer};
  if (RtlCompareUnicodeString(&start, &prefix, TRUE) != 0) return STATUS_OBJECT_NAME_INVALID;
  if (service.Length == prefix.Length) {
    name = Constant(kDefaultDeviceName, std::size(kDefaultDeviceName) - 1);
    return STATUS_SUCCESS;
  }
  const auto size = static_cast<USHORT>(service.Length + 16);
  buffer = static_cast<PWCH>(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(Driver().nonPagedPool), size, kDeviceNameTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  name = {0, size, buffer};
  UNICODE_STRING device = Constant(kDevicePrefix, std::size(kDevicePrefix) - 1);
  RtlCopyUnicodeString(&name, &device);
  return RtlAppendUnicodeStringToString(&name, &service);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DeliverTable(PIRP irp, PIO_STACK_LOCATION stack) {
  if (irp->RequestorMode != KernelMode) return STATUS_ACCESS_DENIED;
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ExportTable* table = code == IOCTL_CM_GET_STATUS_TABLE   ? &StatusExportTable()
                             : code == IOCTL_CM_GET_DIRECT_TABLE ? &DirectExportTable()
                                                                 : nullptr;
  if (table == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  auto* out = static_cast<uint8_t*>((code & 3) == kMethodNeither ? irp->UserBuffer : irp->AssociatedIrp.SystemBuffer);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < kOutputReferenceSize || out == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Size, four bytes left as they are, the table's address.
  const uint32_t size = kOutputReferenceSize;
  const uint64_t address = reinterpret_cast<uintptr_t>(table);
  std::memcpy(out, &size, sizeof(size));
  std::memcpy(out + 8, &address, sizeof(address));
  return STATUS_SUCCESS;
}

}  // namespace

DriverState& Driver() { return g_driver; }

ULONG NonPagedPoolForThisSystem() {
  RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!NT_SUCCESS(RtlGetVersion(&version))) {
    version.dwMajorVersion = 5;
    version.dwMinorVersion = 0;
  }
  const bool windows8OrLater = version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
  return windows8OrLater ? NonPagedPoolNx : NonPagedPool;
}

void InitializeFastMutex(FAST_MUTEX& mutex) {
  mutex.Count = 1;
  mutex.Owner = nullptr;
  mutex.Contention = 0;
  KeInitializeEvent(&mutex.Event, SynchronizationEvent, FALSE);
}

void GetServiceName(PCUNICODE_STRING path, UNICODE_STRING& service) {
  const USHORT characters = path->Length / sizeof(wchar_t);
  USHORT at = characters > 0 ? characters - 1 : 0;
  while (at > 0 && path->Buffer[at] != L'\\') --at;
  const auto bytes = static_cast<USHORT>(path->Length - at * sizeof(wchar_t));
  service = {bytes, bytes, path->Buffer + at};
}

NTSTATUS DispatchRequest(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  DriverState& driver = Driver();
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      if (stack->FileObject == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      // The first handle takes the unload routine away; the count's transitions and the save
      // and restore happen under one mutex, so a racing create and cleanup cannot lose it.
      ExAcquireFastMutex(&driver.openMutex);
      if (InterlockedIncrement(&driver.openCount) == 1) {
        driver.savedUnload = driver.driverObject->DriverUnload;
        driver.driverObject->DriverUnload = nullptr;
      }
      ExReleaseFastMutex(&driver.openMutex);
      stack->FileObject->FsContext = nullptr;
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE:
      return Complete(irp, stack->FileObject != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      return Complete(irp, DeliverTable(irp, stack));
    case IRP_MJ_CLEANUP:
      ExAcquireFastMutex(&driver.openMutex);
      if (InterlockedDecrement(&driver.openCount) == 0) driver.driverObject->DriverUnload = driver.savedUnload;
      ExReleaseFastMutex(&driver.openMutex);
      return Complete(irp, STATUS_SUCCESS);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// The image goes away after this (no handle is open), and OpenSSL's process-wide state with it.
void UnloadDriver(PDRIVER_OBJECT) {
  DriverState& driver = Driver();
  if (PDEVICE_OBJECT device = driver.device; device != nullptr) {
    driver.device = nullptr;
    IoDeleteDevice(device);
  }
  ossl::ModuleReleaseLibrary();
}

namespace {

// DriverEntry's steps after the check for a second entry.
NTSTATUS Enter(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  // The file image first: until it is rebuilt the driver writes no variable of its own. The
  // rebuild reads no more of the image than the system says it mapped (a null driver object,
  // refused below, says nothing).
  uint8_t* image = nullptr;
  uint32_t length = 0;
  CM_RESULT result = integrity::RebuildFileImage(reinterpret_cast<const void*>(&DriverEntryStub),
                                                 driverObject != nullptr ? driverObject->DriverSize : 0, &image, &length);
  DriverState& driver = Driver();
  if (result == CM_OK) {
    driver.poolZeroing = SystemZeroesPool();
    driver.nonPagedPool = NonPagedPoolForThisSystem();
    if (!ossl::ModuleRouteLibraryMemory()) result = CM_E_UNEXPECTED;
  }
  if (result == CM_OK) result = ossl::ModuleDetectProcessor();
  if (result == CM_OK) {
    FillKernelTables();  // the known-answer tests run through the direct table, as a client calls it
    result = selftest::PowerUpSelfTests(DirectExportTable(), image, length);
  }
  if (result == CM_OK) core::ModuleEnterOperationalMode();
  core::FreeImageMemory(image);
  if (result != CM_OK) return MapResultToStatus(result);

  if (driverObject == nullptr) return kBadDriverObject;
  if (!RegistryPathUsable(registryPath)) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING service;
  GetServiceName(registryPath, service);
  driver.driverObject = driverObject;
  InitializeFastMutex(driver.tableMutex);
  InitializeFastMutex(driver.openMutex);
  for (ULONG i = 0; i < kNumberOfMajorFunctions; ++i) driverObject->MajorFunction[i] = DispatchRequest;
  driverObject->DriverExtension->AddDevice = nullptr;
  driverObject->DriverUnload = UnloadDriver;

  UNICODE_STRING name{};
  PWCH nameBuffer = nullptr;
  NTSTATUS status = DeviceName(service, name, nameBuffer);
  if (NT_SUCCESS(status)) {
    PDEVICE_OBJECT device = nullptr;
    status = IoCreateDevice(driverObject, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (NT_SUCCESS(status)) {
      driver.device = device;
      device->Flags &= ~DO_DEVICE_INITIALIZING;
    } else if (driver.device != nullptr) {
      PDEVICE_OBJECT remembered = driver.device;
      driver.device = nullptr;
      IoDeleteDevice(remembered);
    }
  }
  if (nameBuffer != nullptr) ExFreePoolWithTag(nameBuffer, kDeviceNameTag);
  return status;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  if (Driver().driverObject != nullptr) return STATUS_UNSUCCESSFUL;
  // A failed entry is followed by the image's removal, without the unload routine: OpenSSL's
  // process-wide state goes now, or its pool blocks would outlive the driver.
  const NTSTATUS status = Enter(driverObject, registryPath);
  if (!NT_SUCCESS(status)) ossl::ModuleReleaseLibrary();
  return status;
}

}  // namespace cm::kernel
