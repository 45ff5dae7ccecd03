// The emulated kernel's state, shared by the Kernel object and the routines a driver calls.
#pragma once

#include "kernel/ddk.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/ferrokern/ferrokern.h"
#include "tools/ferrokern/image.h"
#include "tools/ferrokern/pool.h"

namespace ferrokern {

struct DriverInternals {
  std::wstring name;
  MappedImage image;
  bool loaded = false;
  bool unloadPending = false;  // Kernel::Unload came while file objects referenced its devices
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::wstring driverName;        // \Driver\<service>: the object's DriverName
  std::wstring serviceName;       // the extension's ServiceKeyName
  std::wstring hardwareDatabase;  // what the object's HardwareDatabase points to
  UNICODE_STRING hardwareDatabaseString{};
};

struct DeviceRecord {
  std::unique_ptr<uint8_t[]> memory;  // DEVICE_OBJECT, its extension, DEVOBJ_EXTENSION
  DEVICE_OBJECT* object = nullptr;
  Driver* driver = nullptr;
  std::wstring name;
  bool exclusive = false;
  int openFiles = 0;
  bool deleted = false;  // IoDeleteDevice came; the memory stays until the last file closes
};

struct FileRecord {
  FILE_OBJECT file{};
  DeviceRecord* device = nullptr;
  bool cleanedUp = false;
};

struct KernelState {
  KernelOptions options;
  Pool pool;
  // Guards the tables below; never held while driver code runs.
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Driver>> drivers;
  std::map<const DEVICE_OBJECT*, std::unique_ptr<DeviceRecord>> devices;
  std::map<Handle, std::unique_ptr<FileRecord>> files;
  Handle nextHandle = 1;
  std::map<const IRP*, int> issuedRequests;  // completions seen per request in flight
  std::vector<Report> reports;
  std::vector<std::string> debugOutput;
  std::vector<StackUse> stackUses;
  mutable std::mutex stopMutex;  // guards bugCheck alone: a bug check may come while `mutex` is held
  std::optional<BugCheckInfo> bugCheck;

  // A call into driver code on a kernel stack (Kernel::CallDriver); false when a bug check
  // abandoned it or the system had stopped before.
  bool CallDriver(const std::string& what, const std::function<void()>& call);
  // Stops the system: recorded and reported; inside a call into a driver, the call is abandoned
  // (this does not return then).
  void StopSystem(uint32_t code, const uint64_t (&parameters)[4], const std::string& why);
  // Calls the driver's unload routine and releases what goes with the driver.
  Status RunUnload(Driver* driver);
  // Whether a file object references one of the driver's devices (the lock held).
  bool Referenced(const Driver* driver) const;

  void Note(ReportKind kind, std::string text, std::optional<PoolBlock> block = std::nullopt);
  void Debug(std::string line);
  // The loaded driver whose image holds address, or null.
  Driver* OwnerOf(const void* address) const;
  Driver* DriverOf(const DRIVER_OBJECT* object) const;
  PoolZeroing Zeroing() const;  // ByVersion resolved
};

// What RtlGetVersion and the shared user data page answer for a version.
struct VersionNumbers {
  ULONG major, minor, build;
  const wchar_t* servicePack;
  USHORT servicePackMajor;
};
VersionNumbers Numbers(WindowsVersion version);

// The kernel alive in this process; a driver calling after it has gone stops the process.
KernelState& State();

// Completes a request with STATUS_INVALID_DEVICE_REQUEST: the I/O manager's dispatch routine
// for every major function a driver does not handle.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

std::string TagText(uint32_t tag);        // 'CMNP' (0x504e4d43)
std::string PoolTypeText(uint32_t type);  // NonPagedPoolNx|zero (0x600)
std::string BlockText(const PoolBlock& block);
std::wstring LowerCase(std::wstring_view text);

}  // namespace ferrokern
