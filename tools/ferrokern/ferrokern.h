// ferrokern: a small Windows kernel emulated inside a user-mode process (run under Wine here).
//
// It loads a kernel driver file as the system loader does (mapped at a base of its choosing,
// base relocations applied, imports bound by name to its own routines, the loader-written
// words of the load configuration filled in, INIT discarded after the entry point), calls the
// real entry point, and then acts as the I/O manager: clients open the driver's devices and
// send it requests, and the driver is unloaded only while its unload routine is set. Pool
// memory is kept by tag and pool type; wrong frees, overruns and blocks left at unload are
// reported rather than crashing the process, so a test can assert on them.
//
// The driver image runs unchanged. What only a real kernel has is served by a vectored
// exception handler: reads of the shared user data page at its kernel address
// (0xFFFFF78000000000, where KeQuerySystemTime and friends read) and the interrupt level in
// CR8 (KeGetCurrentIrql, KeRaiseIrql), each by emulating the faulting instruction.
//
// One Kernel exists per process at a time; it owns the drivers it loaded. Nothing here depends
// on the module's own code: the emulator knows kernel structures, not the drivers it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrokern {

using Status = int32_t;  // NTSTATUS

constexpr Status kStatusSuccess = 0;
constexpr Status kStatusPending = 0x103;
constexpr Status kStatusUnsuccessful = static_cast<Status>(0xC0000001);
constexpr Status kStatusInvalidHandle = static_cast<Status>(0xC0000008);
constexpr Status kStatusInvalidParameter = static_cast<Status>(0xC000000D);
constexpr Status kStatusNoSuchDevice = static_cast<Status>(0xC000000E);
constexpr Status kStatusInvalidDeviceRequest = static_cast<Status>(0xC0000010);
constexpr Status kStatusConflictingAddresses = static_cast<Status>(0xC0000018);
constexpr Status kStatusAccessDenied = static_cast<Status>(0xC0000022);
constexpr Status kStatusObjectNameNotFound = static_cast<Status>(0xC0000034);
constexpr Status kStatusDeletePending = static_cast<Status>(0xC0000056);
constexpr Status kStatusProcedureNotFound = static_cast<Status>(0xC000007A);
constexpr Status kStatusInvalidImageFormat = static_cast<Status>(0xC000007B);
constexpr Status kStatusDllNotFound = static_cast<Status>(0xC0000135);

// "0xC0000022 STATUS_ACCESS_DENIED" for the codes the emulator knows by name, else the number.
std::string StatusText(Status status);
// The text of reports and messages: a wide string in ASCII ('?' for any other character), and a
// number in hexadecimal ("0x1f").
std::string Narrow(std::wstring_view text);
std::string Hex(uint64_t value);
// What the extended state check around calls into drivers covers on this processor: "zmm"
// (ZMM0-31 and k0-k7), "ymm" (YMM0-15) or "" (no AVX: nothing to check).
const char* ExtendedStateChecked();

enum class WindowsVersion { Windows7, Windows10 };

// What NtQuerySystemInformation answers for class 227 (system pool zeroing information).
enum class PoolZeroing {
  ByVersion,    // Windows 10: Reported; Windows 7: Unsupported
  Reported,     // answers 1, and blocks requested with POOL_ZERO_ALLOCATION (0x400) come zeroed
  NotReported,  // answers 0, and no block comes zeroed
  Unsupported,  // STATUS_INVALID_INFO_CLASS, as before Windows 10; no block comes zeroed
};

struct KernelOptions {
  WindowsVersion version = WindowsVersion::Windows10;
  PoolZeroing poolZeroing = PoolZeroing::ByVersion;
  bool echo = false;  // print reports and the drivers' debug output to stdout as they happen
  // The kernel stack every call into a driver runs on (whole pages; Windows x64 gives a thread
  // 24 KiB), with a guard page below it: an overflow is a bug check.
  uint32_t kernelStack = 24 * 1024;
  // Fill the wide register state a kernel does not save for drivers with a pattern around every
  // call into one, and report a call that changed it.
  bool checkExtendedState = true;
};

enum class RequestorMode : uint8_t { Kernel = 0, User = 1 };

enum class ReportKind {
  WrongTagFree,     // ExFreePoolWithTag with another tag than the block's: refused, block kept
  UnknownFree,      // a free of an address that is no live pool block: refused
  PoolOverrun,      // the bytes after a block were overwritten
  PoolTypeRefused,  // a pool type this Windows version does not have: the allocation failed
  BlockLeft,        // a pool block still allocated when its driver went (unload or failed entry)
  DeviceLeft,       // a device still present when its driver went; the kernel deleted it
  HandlesLeft,      // the driver was unloaded while handles to its devices were open
  RequestNotCompleted,      // a dispatch routine returned without completing the request
  RequestCompletedTwice,    // IofCompleteRequest on a request already completed
  StatusMismatch,   // the dispatch routine returned another status than it completed with
  IrqlMisuse,       // a routine called above its interrupt level, or the level left raised
  MutexMisuse,      // a fast mutex released by a thread that does not hold it, or taken twice
  ObjectMisuse,     // a device deleted twice, a request completed that the kernel did not issue
  NotProvided,      // MmGetSystemRoutineAddress or a query for something the kernel lacks
  DriverFault,      // an exception in driver code that the kernel could not serve
  BugCheck,         // the system stopped (Kernel::BugCheck() tells the code and the call)
  ExtendedStateChanged,  // a call into a driver changed YMM/ZMM/opmask state without saving it
};

// A bug check: the system stops. The call into the driver that caused it is abandoned, and no
// driver code runs after it.
struct BugCheckInfo {
  uint32_t code = 0;
  uint64_t parameters[4] = {};
  std::string call;  // the call into the driver during which it came ("DriverEntry", ...)
  std::string text;  // "0x7f UNEXPECTED_KERNEL_MODE_TRAP (0x8, ...) in ...: ..."
};

// The deepest stack a call into a driver used, counted from the top of its kernel stack.
struct StackUse {
  std::string call;
  uint32_t bytes = 0;
};

struct PoolBlock {
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t tag = 0;   // as the allocation passed it: 'CMNP' is 0x504E4D43, bytes "CMNP" in memory
  uint32_t type = 0;  // POOL_TYPE with its flags, as passed (0x200 NonPagedPoolNx, 0x400 zeroed)
};

struct Report {
  ReportKind kind;
  std::string text;
  std::optional<PoolBlock> block;  // the block concerned, for pool reports
};

// A call of the entry point that no system makes, for tests of the entry's own checks.
struct EntryArguments {
  bool nullDriverObject = false;
  bool nullRegistryPath = false;
  bool nullBuffer = false;                // the registry path string with a null buffer
  std::optional<uint16_t> length;         // byte counts replacing the path's own
  std::optional<uint16_t> maximumLength;
};

// The key under which the system keeps its services: a driver's registry path is this key and
// its service name.
inline constexpr std::wstring_view kServicesKey = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

class Driver;

struct LoadOptions {
  bool preferredBase = false;  // map at the image's preferred base (refused when taken)
  uint64_t base = 0;           // map here (64 KiB aligned); 0: an address the kernel picks
  // The registry path the entry point is given. Empty: the service named after the file (its
  // name without the extension) under kServicesKey, as for a service installed by its file name.
  std::wstring registryPath;
  EntryArguments entry;
  bool discardInit = true;  // make INIT inaccessible once the entry point has returned
  // Called once the image is mapped, relocated and bound, right before the entry point: the
  // image as the driver's entry stub finds it.
  std::function<void(const Driver& driver)> beforeEntry;
};

struct SectionInfo {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtualSize = 0;
  uint32_t characteristics = 0;
};

// Addresses (in the loaded image) of the words the load configuration names; 0 when absent.
struct LoaderWords {
  uint64_t securityCookie = 0;         // written by the driver's entry stub, not the loader
  uint64_t guardCheckFunction = 0;     // written by the loader: the kernel's check routine
  uint64_t guardDispatchFunction = 0;  // written by the loader: the kernel's dispatch routine
};

struct DeviceInfo {
  std::wstring name;  // empty for an unnamed device
  uint32_t type = 0;
  uint32_t characteristics = 0;
  uint32_t flags = 0;
  bool exclusive = false;
  void* object = nullptr;  // the DEVICE_OBJECT
};

struct DriverInternals;

// A driver the kernel loaded. Owned by the Kernel; stays valid (as a record) after unload.
class Driver {
 public:
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const std::wstring& Name() const;  // the file name
  bool Loaded() const;
  uint64_t Base() const;
  uint64_t PreferredBase() const;
  uint32_t ImageSize() const;
  uint64_t EntryPoint() const;
  const std::vector<SectionInfo>& Sections() const;
  const SectionInfo* Section(std::string_view name) const;
  const LoaderWords& Words() const;
  bool Unloadable() const;  // the driver object's unload routine is set
  bool UnloadPending() const;  // an unload waits for the last file object to close
  std::vector<DeviceInfo> Devices() const;
  void* Object() const;     // the DRIVER_OBJECT, for tests that read it with the ddk headers

  explicit Driver(std::unique_ptr<DriverInternals> internals);
  DriverInternals& Internals() const { return *internals_; }

 private:
  std::unique_ptr<DriverInternals> internals_;
};

struct LoadResult {
  Status status = kStatusSuccess;
  bool entryCalled = false;  // status is what the entry point returned
  std::string message;       // what the loader refused, naming it (empty when it did not)
  Driver* driver = nullptr;  // set when the driver is loaded
};

using Handle = uint64_t;  // 0 is no handle

struct OpenResult {
  Status status = kStatusSuccess;
  Handle handle = 0;
};

// One request as the I/O manager builds it for a handle's device.
struct Request {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool withFileObject = true;  // false: the stack location names no file object
  RequestorMode requestor = RequestorMode::Kernel;
  uint32_t ioControlCode = 0;  // device-control requests; its method (low two bits) places the buffers
  const void* input = nullptr;
  uint32_t inputLength = 0;
  void* output = nullptr;
  uint32_t outputLength = 0;
};

struct Completion {
  Status returned = kStatusSuccess;  // what the dispatch routine returned
  Status status = kStatusSuccess;    // IoStatus.Status the request was completed with
  uint64_t information = 0;          // IoStatus.Information
  bool completed = false;            // IofCompleteRequest was called
};

struct KernelState;

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();  // releases drivers still loaded without calling them
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  const KernelOptions& Options() const;

  LoadResult Load(const std::wstring& path, const LoadOptions& options = {});
  LoadResult Load(std::span<const uint8_t> file, std::wstring_view name, const LoadOptions& options = {});
  // Calls the entry point of a loaded driver once more (its INIT must still be there).
  Status CallEntry(Driver* driver, const LoadOptions& options = {});
  // Refused with STATUS_INVALID_DEVICE_REQUEST while the driver's unload routine is null. While
  // file objects reference the driver's devices the unload is pending (STATUS_PENDING), as the
  // I/O manager keeps it: new opens of its devices are refused, and the unload routine runs
  // when the last of those file objects is closed.
  Status Unload(Driver* driver);

  OpenResult Open(std::wstring_view deviceName, RequestorMode requestor = RequestorMode::Kernel);
  Completion Send(Handle handle, const Request& request);
  Completion InternalDeviceControl(Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                                   void* output, uint32_t outputLength,
                                   RequestorMode requestor = RequestorMode::Kernel);
  Completion DeviceControl(Handle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                           uint32_t outputLength, RequestorMode requestor = RequestorMode::Kernel);
  Status Cleanup(Handle handle);  // the last handle to the file object is closed
  Status Close(Handle handle);    // cleanup (unless sent) and close; the handle is gone

  std::vector<PoolBlock> PoolBlocks(const Driver* owner = nullptr) const;
  // Every block allocated so far (by owner, or by anyone), live or freed, in allocation order:
  // what a driver allocated and freed within one call stays visible.
  std::vector<PoolBlock> Allocations(const Driver* owner = nullptr) const;
  std::vector<Report> Reports() const;
  std::vector<Report> Reports(ReportKind kind) const;
  void ClearReports();
  std::vector<std::string> DebugOutput() const;  // DbgPrint lines, in order
  // The routine the kernel binds to module!name, or null.
  const void* Routine(std::string_view module, std::string_view name) const;
  // How often drivers called through the loader-written control-flow-guard pointers.
  uint64_t GuardChecks() const;
  uint64_t GuardDispatches() const;

  // Runs a call into driver code as the kernel runs every one (its entry point, dispatch and
  // unload routines): on a kernel stack of KernelOptions::kernelStack bytes, measured, with the
  // extended state checked. For a client's calls of routines a driver handed out. Returns false
  // when the call was abandoned by a bug check, or not made because the system had stopped.
  bool CallDriver(const std::string& what, const std::function<void()>& call);
  template <typename Result, typename Call>
  Result CallDriver(const std::string& what, Call&& call, Result ifStopped) {
    Result result = ifStopped;
    return CallDriver(what, [&] { result = call(); }) ? result : ifStopped;
  }
  // Every call into driver code so far, in order, with its deepest stack use.
  std::vector<StackUse> StackUses() const;
  std::optional<BugCheckInfo> BugCheck() const;  // set once the system has stopped

 private:
  // A device-control request of either kind (IRP_MJ_DEVICE_CONTROL or the internal one).
  Completion Control(uint8_t major, Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                     void* output, uint32_t outputLength, RequestorMode requestor);
  std::unique_ptr<KernelState> state_;
};

}  // namespace ferrokern
