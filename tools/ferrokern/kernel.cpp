// The kernel object: loading and unloading drivers, the reports, and the shared user data page.
#include "tools/ferrokern/kernel_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/routines.h"

namespace ferrokern {
namespace {

// The one kernel alive in the process. The Kernel constructor sets it and the destructor clears
// it. FillSharedPage, ObserveFault and State() read it because they are reached without a state
// pointer.
KernelState* g_current = nullptr;

// KUSER_SHARED_DATA offsets drivers read; mingw-w64's layout must agree with the system's.
static_assert(offsetof(KUSER_SHARED_DATA, InterruptTime) == 0x8);
static_assert(offsetof(KUSER_SHARED_DATA, SystemTime) == 0x14);
static_assert(offsetof(KUSER_SHARED_DATA, NtMajorVersion) == 0x26C);
static_assert(offsetof(KUSER_SHARED_DATA, NtMinorVersion) == 0x270);
static_assert(offsetof(KUSER_SHARED_DATA, TickCountQuad) == 0x320);
constexpr size_t kNtBuildNumber = 0x260;  // Windows 10's field in what mingw-w64 calls Reserved2

// The stores go in the reverse of the reader's order. High1Time is written last, so a reader that
// sees the new High1Time sees a finished value. A reader that catches the write part way through
// finds the two high parts differ and retries. Being volatile keeps the three stores in this order
// as the compiler emits them.
void SetSystemTime(volatile KSYSTEM_TIME& field, uint64_t value) {
  // Readers take High1Time, LowPart, High2Time and retry while the two high parts differ.
  field.High2Time = static_cast<LONG>(value >> 32);
  field.LowPart = static_cast<ULONG>(value);
  field.High1Time = static_cast<LONG>(value >> 32);
}

// Without a kernel, the page describes Windows 10.
void FillSharedPage(uint8_t* page) {
  auto* data = reinterpret_cast<KUSER_SHARED_DATA*>(page);
  const WindowsVersion version = g_current != nullptr ? g_current->options.version : WindowsVersion::Windows10;
  const VersionNumbers numbers = Numbers(version);
  // A tick is 15.625 ms: the multiplier turns ticks into milliseconds (ticks * m >> 24).
  data->TickCountMultiplier = 0x0FA00000;
  SetSystemTime(data->InterruptTime, host::InterruptTime());
  SetSystemTime(data->SystemTime, host::SystemTime());
  // Rescales the host count at 64 ticks per 1000 units. A host count of 1000 gives 64 ticks, and
  // the multiplier maps those back to 64 * 0x0FA00000 >> 24 = 1000.
  const uint64_t ticks = host::TickCount() * 64 / 1000;
  data->TickCountQuad = ticks;
  data->TickCountLowDeprecated = static_cast<ULONG>(ticks);
  data->NtProductType = NtProductWinNt;
  data->ProductTypeIsValid = TRUE;
  data->NtMajorVersion = numbers.major;
  data->NtMinorVersion = numbers.minor;
  // Only the Windows 10 page carries a build number; any other version leaves 0 at that offset. It
  // is copied as raw bytes because the struct has no named field there.
  const ULONG build = version == WindowsVersion::Windows10 ? numbers.build : 0;
  std::memcpy(page + kNtBuildNumber, &build, sizeof(build));
  data->ActiveProcessorCount = host::ProcessorCount();
  data->ActiveGroupCount = 1;
  data->KdDebuggerEnabled = FALSE;
  static constexpr wchar_t kRoot[] = L"C:\\Windows";
  std::memcpy(data->NtSystemRoot, kRoot, sizeof(kRoot));
}

constexpr uint32_t kSectionWritable = 0x80000000;  // IMAGE_SCN_MEM_WRITE

// The driver image and offset that hold an address ("ferrodrv.sys+0x1f0"), or empty. Locks are
// only tried: a fault may have come while one was held.
std::string ImagePlace(KernelState& state, uint64_t address, bool* readOnly = nullptr) {
  // try_lock rather than lock: a std::mutex already held by this thread cannot be locked again.
  if (!state.mutex.try_lock()) return "";
  std::string where;
  for (const auto& driver : state.drivers) {
    const MappedImage& image = driver->Internals().image;
    const auto base = reinterpret_cast<uint64_t>(image.base);
    if (!driver->Loaded() || address - base >= image.size) continue;
    where = Narrow(driver->Name()) + "+" + Hex(address - base);
    if (readOnly != nullptr) {
      *readOnly = true;
      for (const SectionInfo& section : image.sections) {
        if (address - base - section.rva < section.virtualSize) *readOnly = !(section.characteristics & kSectionWritable);
      }
    }
  }
  state.mutex.unlock();
  return where;
}

// Heard from the exception handler before the fault goes on (it may end the process, so it is
// printed at once). Inside a call into a driver, an overflow of the kernel stack and a write to
// a read-only section of a driver's image stop the system, as they would on Windows.
bool ObserveFault(const host::Fault& fault) {
  KernelState* state = g_current;
  if (state == nullptr) return false;
  std::string where = ImagePlace(*state, fault.instruction);
  // When the faulting instruction is outside every driver, for example in a routine a driver
  // called, the fault is placed by its caller instead.
  if (where.empty() && fault.caller != 0) {
    const std::string caller = ImagePlace(*state, fault.caller);
    if (!caller.empty()) where = Hex(fault.instruction) + " called from " + caller;
  }
  const std::string module = where.empty() ? host::ModulePlace(fault.instruction) : "";
  // Preference order for naming the place: the driver image, then the host module, then the bare
  // address.
  const std::string at = !where.empty() ? where : !module.empty() ? module : Hex(fault.instruction);
  if (fault.stackOverflow) {
    state->StopSystem(0x7F, {8, 0, 0, 0}, "a double fault: the kernel stack of " +
                                              std::to_string(state->options.kernelStack) + " bytes overflowed at " + at);
    return true;
  }
  bool readOnly = false;
  // The written-to address is only looked up for code 0xC0000005 with the write flag set. A write
  // into a writable section, or one made outside a call into a driver, falls through to the
  // ordinary report.
  const std::string target = fault.code == 0xC0000005u && fault.write ? ImagePlace(*state, fault.address, &readOnly) : "";
  if (!target.empty() && readOnly && host::InsideKernelCall()) {
    state->StopSystem(0xBE, {fault.address, 0, 0, 0}, "a write to read-only " + target + " at " + at);
    return true;
  }
  if (where.empty()) return false;
  std::string text = "exception " + Hex(fault.code) + " in " + where;
  if (fault.code == 0xC0000005u) text += " reading or writing " + Hex(fault.address);
  std::fprintf(stderr, "ferrokern: %s\n", text.c_str());
  std::fflush(stderr);
  state->Note(ReportKind::DriverFault, text);
  return false;
}

// Codes not listed give an empty name, and StopSystem then leaves the name out of its text.
const char* BugCheckName(uint32_t code) {
  switch (code) {
    case 0x1E: return "KMODE_EXCEPTION_NOT_HANDLED";
    case 0x7F: return "UNEXPECTED_KERNEL_MODE_TRAP";
    case 0xBE: return "ATTEMPTED_WRITE_TO_READONLY_MEMORY";
    case 0xF7: return "DRIVER_OVERRAN_STACK_BUFFER";
    default: return "";
  }
}

// Points at the `what` argument of the outermost CallDriver. It is valid only during that call, so
// StopSystem copies the string rather than keeping the pointer.
thread_local const std::string* t_calling = nullptr;  // the call into a driver this thread is in

// The registry path a load passes: the options' own, or the service named after the file.
std::wstring RegistryPath(const LoadOptions& options, std::wstring_view fileName) {
  if (!options.registryPath.empty()) return options.registryPath;
  return std::wstring(kServicesKey) + std::wstring(fileName.substr(0, fileName.find_last_of(L'.')));
}

// The part after the last backslash, or the whole path when there is none.
std::wstring ServiceName(std::wstring_view registryPath) {
  const size_t slash = registryPath.find_last_of(L'\\');
  return std::wstring(slash == std::wstring_view::npos ? registryPath : registryPath.substr(slash + 1));
}

// The result points into text, so it stays usable only while that string lives and is unchanged.
// Lengths are in bytes, and MaximumLength also counts the terminator: L"abc" gives Length 6 and
// MaximumLength 8.
UNICODE_STRING Counted(const std::wstring& text) {
  UNICODE_STRING string;
  string.Buffer = const_cast<PWCH>(text.c_str());
  string.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(wchar_t));
  return string;
}

// The name strings are stored in the DriverInternals before Counted is called on them. That way
// each UNICODE_STRING in the object points at a member that lives as long as the driver record,
// not at a temporary.
void InitializeDriverObject(DriverInternals& driver, std::wstring_view registryPath) {
  DRIVER_OBJECT& object = driver.object;
  object = DRIVER_OBJECT{};
  object.Type = IO_TYPE_DRIVER;
  object.Size = sizeof(DRIVER_OBJECT);
  object.DriverStart = driver.image.base;
  object.DriverSize = driver.image.size;
  object.DriverExtension = &driver.extension;
  driver.extension = DRIVER_EXTENSION{};
  driver.extension.DriverObject = &object;
  driver.serviceName = ServiceName(registryPath);
  driver.extension.ServiceKeyName = Counted(driver.serviceName);
  driver.driverName = L"\\Driver\\" + driver.serviceName;
  object.DriverName = Counted(driver.driverName);
  driver.hardwareDatabase = L"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM";
  driver.hardwareDatabaseString = Counted(driver.hardwareDatabase);
  object.HardwareDatabase = &driver.hardwareDatabaseString;
  object.DriverInit = reinterpret_cast<PDRIVER_INITIALIZE>(driver.image.base + driver.image.entryRva);
  // Every major function starts at InvalidDeviceRequest, so an IRP for a function the driver never
  // set is completed with an error rather than jumping through null.
  for (PDRIVER_DISPATCH& dispatch : object.MajorFunction) dispatch = &InvalidDeviceRequest;
}

// The entry point, called as the system calls it at PASSIVE_LEVEL. The registry path lives on a
// page of its own that goes when the call returns: as on Windows, it is valid only during the call.
Status RunEntry(KernelState& state, DriverInternals& driver, const LoadOptions& options) {
  const std::wstring registryPath = RegistryPath(options, driver.name);
  // One block holds the UNICODE_STRING header followed by the text and its terminator.
  const size_t bytes = sizeof(UNICODE_STRING) + (registryPath.size() + 1) * sizeof(wchar_t);
  auto* page = static_cast<uint8_t*>(host::Allocate(0, bytes, false));
  if (page == nullptr) return static_cast<Status>(STATUS_INSUFFICIENT_RESOURCES);
  auto* path = reinterpret_cast<UNICODE_STRING*>(page);
  auto* text = reinterpret_cast<wchar_t*>(page + sizeof(UNICODE_STRING));
  std::memcpy(text, registryPath.c_str(), (registryPath.size() + 1) * sizeof(wchar_t));
  *path = Counted(registryPath);
  path->Buffer = text;
  const EntryArguments& deviation = options.entry;
  // The deviations are applied last, so they override the well-formed values just set and let a
  // test hand the entry point malformed arguments.
  if (deviation.nullBuffer) path->Buffer = nullptr;
  if (deviation.length) path->Length = *deviation.length;
  if (deviation.maximumLength) path->MaximumLength = *deviation.maximumLength;

  host::Irql() = PASSIVE_LEVEL;
  // Stays unsuccessful if CallDriver never runs the entry point, for example after an earlier bug
  // check. The load then counts as failed.
  Status status = kStatusUnsuccessful;
  state.CallDriver("DriverEntry", [&] {
    status = driver.object.DriverInit(deviation.nullDriverObject ? nullptr : &driver.object,
                                      deviation.nullRegistryPath ? nullptr : path);
  });
  if (host::Irql() != PASSIVE_LEVEL) {
    state.Note(ReportKind::IrqlMisuse, Narrow(driver.name) + ": the entry point returned at IRQL " +
                                           std::to_string(host::Irql()));
    host::Irql() = PASSIVE_LEVEL;
  }
  host::Free(page);
  return status;
}

// What goes with a driver: handles and devices it left, its pool blocks, its image. when says
// what happened, for the reports ("at unload", "after its entry point failed").
void ReleaseDriver(KernelState& state, Driver* driver, const std::string& when, bool quietly) {
  DriverInternals& internals = driver->Internals();
  const std::string name = Narrow(internals.name);
  std::vector<std::pair<ReportKind, std::string>> notes;
  {
    std::lock_guard lock(state.mutex);
    int handles = 0;
    for (auto it = state.files.begin(); it != state.files.end();) {
      if (it->second->device->driver != driver) {
        ++it;
        continue;
      }
      ++handles;
      it->second->device->openFiles--;
      it = state.files.erase(it);
    }
    if (handles != 0) {
      notes.emplace_back(ReportKind::HandlesLeft, std::to_string(handles) + " handles to its devices were open " + when);
    }
    for (auto it = state.devices.begin(); it != state.devices.end();) {
      DeviceRecord& device = *it->second;
      if (device.driver != driver) {
        ++it;
        continue;
      }
      // Devices the driver already deleted are dropped without a report; only devices it never
      // deleted are reported.
      if (!device.deleted) {
        notes.emplace_back(ReportKind::DeviceLeft, "device " + (device.name.empty() ? "(unnamed)" : Narrow(device.name)) +
                                                       " was left " + when + "; the kernel deleted it");
      }
      it = state.devices.erase(it);
    }
  }
  if (!quietly) {
    for (const auto& [kind, note] : notes) state.Note(kind, name + ": " + note);
  }
  // TakeAll runs even when quiet, so the blocks leave the pool either way; only the reporting is
  // skipped.
  for (const Pool::Taken& block : state.pool.TakeAll(driver)) {
    if (quietly) continue;
    state.Note(ReportKind::BlockLeft, name + ": pool block " + BlockText(block.info) + " left " + when, block.info);
    if (block.overrun) state.Note(ReportKind::PoolOverrun, name + ": pool block " + BlockText(block.info) + " overrun");
  }
  UnmapImage(internals.image);
  internals.loaded = false;
}

}  // namespace

// Any version other than Windows7 gets the Windows 10 numbers.
VersionNumbers Numbers(WindowsVersion version) {
  if (version == WindowsVersion::Windows7) return {6, 1, 7601, L"Service Pack 1", 1};
  return {10, 0, 19045, L"", 0};
}

KernelState& State() {
  if (g_current == nullptr) {
    std::fputs("ferrokern: a driver called the kernel after it had gone\n", stderr);
    std::abort();
  }
  return *g_current;
}

// The echo is printed before the lock is taken. The caller must not hold `mutex`, because the
// append locks it.
void KernelState::Note(ReportKind kind, std::string text, std::optional<PoolBlock> block) {
  if (options.echo) {
    std::printf("ferrokern: %s\n", text.c_str());
    std::fflush(stdout);
  }
  std::lock_guard lock(mutex);
  reports.push_back(Report{kind, std::move(text), block});
}

// Nested calls, made while already on a kernel stack, run in place. They record no stack use and
// are not checked for extended state. Once a bug check is recorded, no driver code runs again.
bool KernelState::CallDriver(const std::string& what, const std::function<void()>& call) {
  {
    std::lock_guard lock(stopMutex);
    if (bugCheck) return false;
  }
  if (host::InsideKernelCall()) {
    call();
    return true;
  }
  host::KernelCall kernelCall;
  kernelCall.stackBytes = options.kernelStack;
  kernelCall.checkExtendedState = options.checkExtendedState;
  t_calling = &what;
  // The lambda captures nothing, so it converts to a plain function pointer. The std::function
  // travels through the void* argument, and the const_cast only fits it to that parameter.
  host::RunOnKernelStack(kernelCall, [](void* argument) { (*static_cast<const std::function<void()>*>(argument))(); },
                         const_cast<std::function<void()>*>(&call));
  t_calling = nullptr;
  {
    std::lock_guard lock(mutex);
    // deepest is the stack depth the host measured for this call, kept per call name for
    // StackUses().
    stackUses.push_back(StackUse{what, kernelCall.deepest});
  }
  if (!kernelCall.changedState.empty()) {
    Note(ReportKind::ExtendedStateChanged,
         what + " changed extended state it did not save (" + kernelCall.changedState + ")");
  }
  return kernelCall.returned;
}

// The text is printed for every stop, but only the first stop is recorded. Example text: "bug
// check 0xbe ATTEMPTED_WRITE_TO_READONLY_MEMORY (0x..., 0x0, 0x0, 0x0) in DriverEntry: a write to
// ...".
void KernelState::StopSystem(uint32_t code, const uint64_t (&parameters)[4], const std::string& why) {
  BugCheckInfo info;
  info.code = code;
  std::copy(std::begin(parameters), std::end(parameters), info.parameters);
  info.call = t_calling != nullptr ? *t_calling : "";
  const char* name = BugCheckName(code);
  info.text = "bug check " + Hex(code) + (*name ? std::string(" ") + name : "") + " (" + Hex(parameters[0]) + ", " +
              Hex(parameters[1]) + ", " + Hex(parameters[2]) + ", " + Hex(parameters[3]) + ")" +
              (info.call.empty() ? "" : " in " + info.call) + (why.empty() ? "" : ": " + why);
  std::fprintf(stderr, "ferrokern: %s\n", info.text.c_str());
  std::fflush(stderr);
  {
    std::lock_guard lock(stopMutex);
    if (bugCheck) return;  // the system stopped already
    bugCheck = info;
  }
  // The fault may have come while this thread held the tables' lock: then only BugCheck() tells.
  if (!mutex.try_lock()) return;
  reports.push_back(Report{ReportKind::BugCheck, info.text, std::nullopt});
  mutex.unlock();
}

// Lines a driver prints. They are kept apart from the reports and prefixed "driver:" when echoed.
void KernelState::Debug(std::string line) {
  if (options.echo) {
    std::printf("driver: %s\n", line.c_str());
    std::fflush(stdout);
  }
  std::lock_guard lock(mutex);
  debugOutput.push_back(std::move(line));
}

// Unlike ImagePlace, this blocks on the lock and returns the first match. Unloaded drivers stay in
// the list but never match.
Driver* KernelState::OwnerOf(const void* address) const {
  std::lock_guard lock(mutex);
  for (const auto& driver : drivers) {
    const MappedImage& image = driver->Internals().image;
    if (driver->Loaded() && reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(image.base) < image.size) {
      return driver.get();
    }
  }
  return nullptr;
}

// Matches by the address of the driver's own DRIVER_OBJECT. A driver that failed its entry point
// or was unloaded gives null.
Driver* KernelState::DriverOf(const DRIVER_OBJECT* object) const {
  std::lock_guard lock(mutex);
  for (const auto& driver : drivers) {
    if (&driver->Internals().object == object && driver->Loaded()) return driver.get();
  }
  return nullptr;
}

PoolZeroing KernelState::Zeroing() const {
  // With ByVersion, Windows 10 reports zeroing and every other version does not support it.
  if (options.poolZeroing != PoolZeroing::ByVersion) return options.poolZeroing;
  return options.version == WindowsVersion::Windows10 ? PoolZeroing::Reported : PoolZeroing::Unsupported;
}

std::string Narrow(std::wstring_view text) {
  std::string result;
  // Anything outside ASCII becomes '?', so L"fé.sys" reads "f?.sys".
  for (wchar_t c : text) result += c < 0x80 ? static_cast<char>(c) : '?';
  return result;
}

std::string Hex(uint64_t value) {
  // 24 bytes covers the longest case: "0x", sixteen digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

const char* ExtendedStateChecked() { return host::ExtendedStateChecked(); }

// The low byte comes first, matching the order of characters in the tag. Bytes that are not
// printable ASCII show as '.'.
std::string TagText(uint32_t tag) {
  std::string text = "'";
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(tag >> (8 * i));
    text += c >= 0x20 && c < 0x7F ? c : '.';
  }
  return text + "' (" + Hex(tag) + ")";
}

std::string PoolTypeText(uint32_t type) {
  std::string text;
  // The cold-allocation bit and 0x400 are masked off before matching, and 0x400 is then shown as
  // "|zero". So 0x600 is matched as 0x200 and shown as NonPagedPoolNx|zero. Unknown base types
  // read "pool type".
  switch (type & ~(POOL_COLD_ALLOCATION | 0x400u)) {
    case NonPagedPool: text = "NonPagedPool"; break;
    case PagedPool: text = "PagedPool"; break;
    case NonPagedPoolNx: text = "NonPagedPoolNx"; break;
    case NonPagedPoolCacheAligned: text = "NonPagedPoolCacheAligned"; break;
    case PagedPoolCacheAligned: text = "PagedPoolCacheAligned"; break;
    case NonPagedPoolNxCacheAligned: text = "NonPagedPoolNxCacheAligned"; break;
    default: text = "pool type"; break;
  }
  if (type & 0x400u) text += "|zero";
  return text + " (" + Hex(type) + ")";
}

std::string BlockText(const PoolBlock& block) {
  return Hex(block.address) + " of " + std::to_string(block.size) + " bytes, tag " + TagText(block.tag) + ", " +
         PoolTypeText(block.type);
}

std::wstring LowerCase(std::wstring_view text) {
  std::wstring result(text);
  for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(c));
  return result;
}

std::string StatusText(Status status) {
  static const struct {
    Status status;
    const char* name;
  } kNames[] = {
      {kStatusSuccess, "STATUS_SUCCESS"},
      {kStatusPending, "STATUS_PENDING"},
      {kStatusUnsuccessful, "STATUS_UNSUCCESSFUL"},
      {kStatusInvalidHandle, "STATUS_INVALID_HANDLE"},
      {kStatusInvalidParameter, "STATUS_INVALID_PARAMETER"},
      {kStatusNoSuchDevice, "STATUS_NO_SUCH_DEVICE"},
      {kStatusInvalidDeviceRequest, "STATUS_INVALID_DEVICE_REQUEST"},
      {kStatusConflictingAddresses, "STATUS_CONFLICTING_ADDRESSES"},
      {kStatusAccessDenied, "STATUS_ACCESS_DENIED"},
      {static_cast<Status>(0xC0000023), "STATUS_BUFFER_TOO_SMALL"},
      {static_cast<Status>(0xC0000033), "STATUS_OBJECT_NAME_INVALID"},
      {kStatusObjectNameNotFound, "STATUS_OBJECT_NAME_NOT_FOUND"},
      {static_cast<Status>(0xC0000035), "STATUS_OBJECT_NAME_COLLISION"},
      {kStatusProcedureNotFound, "STATUS_PROCEDURE_NOT_FOUND"},
      {kStatusInvalidImageFormat, "STATUS_INVALID_IMAGE_FORMAT"},
      {static_cast<Status>(0xC000009A), "STATUS_INSUFFICIENT_RESOURCES"},
      {kStatusDllNotFound, "STATUS_DLL_NOT_FOUND"},
      {static_cast<Status>(0xC0000272), "STATUS_NO_MATCH"},
  };
  std::string text = Hex(static_cast<uint32_t>(status));
  // Pads to eight hex digits: Hex gives "0x103" (five characters), five zeros are inserted, and
  // the result is "0x00000103". A name follows only for the listed codes.
  text = "0x" + std::string(10 - text.size(), '0') + text.substr(2);
  for (const auto& entry : kNames) {
    if (entry.status == status) return text + " " + entry.name;
  }
  return text;
}

Driver::Driver(std::unique_ptr<DriverInternals> internals) : internals_(std::move(internals)) {}
Driver::~Driver() = default;
const std::wstring& Driver::Name() const { return internals_->name; }
bool Driver::Loaded() const { return internals_->loaded; }
uint64_t Driver::Base() const { return reinterpret_cast<uint64_t>(internals_->image.base); }
uint64_t Driver::PreferredBase() const { return internals_->image.preferredBase; }
uint32_t Driver::ImageSize() const { return internals_->image.size; }
uint64_t Driver::EntryPoint() const { return Base() + internals_->image.entryRva; }
const std::vector<SectionInfo>& Driver::Sections() const { return internals_->image.sections; }
const LoaderWords& Driver::Words() const { return internals_->image.words; }
// Requires both a loaded image and an unload routine the driver set.
bool Driver::Unloadable() const { return internals_->loaded && internals_->object.DriverUnload != nullptr; }
bool Driver::UnloadPending() const { return internals_->loaded && internals_->unloadPending; }
void* Driver::Object() const { return &internals_->object; }

// Compares the whole name exactly and returns the first section that matches.
const SectionInfo* Driver::Section(std::string_view name) const {
  for (const SectionInfo& section : internals_->image.sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// Deleted devices whose memory is still held by open files are left out. State() aborts if no
// kernel is alive.
std::vector<DeviceInfo> Driver::Devices() const {
  KernelState& state = State();
  std::lock_guard lock(state.mutex);
  std::vector<DeviceInfo> devices;
  for (const auto& [object, record] : state.devices) {
    if (record->driver != this || record->deleted) continue;
    devices.push_back(DeviceInfo{record->name, record->object->DeviceType, record->object->Characteristics,
                                 record->object->Flags, record->exclusive, record->object});
  }
  return devices;
}

// g_current is set before the callbacks are installed, so the page filler and the fault observer
// find this kernel from their first call.
Kernel::Kernel(KernelOptions options) : state_(std::make_unique<KernelState>()) {
  if (g_current != nullptr) {
    std::fputs("ferrokern: one kernel per process at a time\n", stderr);
    std::abort();
  }
  state_->options = options;
  g_current = state_.get();
  host::InstallProcessor(&FillSharedPage, &ObserveFault);
}

// Unload routines are not called here. Every loaded driver is released quietly, and only then is
// g_current cleared, so State() aborts for any later call from a driver.
Kernel::~Kernel() {
  for (const auto& driver : state_->drivers) {
    if (driver->Loaded()) ReleaseDriver(*state_, driver.get(), "", true);
  }
  g_current = nullptr;
}

const KernelOptions& Kernel::Options() const { return state_->options; }

LoadResult Kernel::Load(const std::wstring& path, const LoadOptions& options) {
  const host::FileView file(path);
  if (!file.ok()) return LoadResult{kStatusObjectNameNotFound, false, "cannot read " + Narrow(path), nullptr};
  // The name is the last component after either kind of slash, which also decides the default
  // registry path.
  const size_t slash = path.find_last_of(L"\\/");
  return Load(file.bytes(), slash == std::wstring::npos ? path : path.substr(slash + 1), options);
}

LoadResult Kernel::Load(std::span<const uint8_t> file, std::wstring_view name, const LoadOptions& options) {
  KernelState& state = *state_;
  auto internals = std::make_unique<DriverInternals>();
  internals->name = name;
  MapRequest request;
  request.preferredBase = options.preferredBase;
  request.base = options.base;
  // Each import is resolved against the emulated routines. The second value tells MapImage whether
  // the module is one the kernel provides, which it may use even when the routine is not found.
  request.bind = [](std::string_view module, std::string_view routine) {
    const RoutineEntry* entry = FindRoutine(module, routine);
    return MapRequest::Binding{entry != nullptr ? entry->address : nullptr, IsKernelModule(module)};
  };
  request.guardCheck = host::GuardCheckRoutine();
  request.guardDispatch = host::GuardDispatchRoutine();
  LoadResult result;
  result.status = MapImage(file, request, internals->image, result.message);
  // A failed map records no driver, and the message is prefixed with the file name.
  if (result.status != kStatusSuccess) {
    result.message = Narrow(name) + ": " + result.message;
    return result;
  }
  InitializeDriverObject(*internals, RegistryPath(options, name));
  internals->loaded = true;
  Driver* driver = nullptr;
  {
    std::lock_guard lock(state.mutex);
    state.drivers.push_back(std::make_unique<Driver>(std::move(internals)));
    driver = state.drivers.back().get();
  }
  if (options.beforeEntry) options.beforeEntry(*driver);
  result.entryCalled = true;
  result.status = RunEntry(state, driver->Internals(), options);
  if (!NT_SUCCESS(result.status)) {
    // The Driver stays in the list, marked not loaded, so the pointer stays valid, but
    // result.driver is left null.
    ReleaseDriver(state, driver, "after its entry point failed", false);
    return result;
  }
  {
    // Devices created during the entry point are ready once it returns.
    std::lock_guard lock(state.mutex);
    for (auto& [object, record] : state.devices) {
      if (record->driver == driver) record->object->Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  // After discarding, CallEntry refuses this driver.
  if (options.discardInit) DiscardInit(driver->Internals().image);
  result.driver = driver;
  return result;
}

Status Kernel::CallEntry(Driver* driver, const LoadOptions& options) {
  // Runs the entry point again on an already loaded driver. It is refused once the init code has
  // been discarded.
  if (driver == nullptr || !driver->Loaded() || driver->Internals().image.initDiscarded) return kStatusInvalidParameter;
  return RunEntry(*state_, driver->Internals(), options);
}

Status Kernel::Unload(Driver* driver) {
  if (driver == nullptr || !driver->Loaded()) return kStatusInvalidParameter;
  DriverInternals& internals = driver->Internals();
  if (internals.object.DriverUnload == nullptr) return kStatusInvalidDeviceRequest;
  {
    std::lock_guard lock(state_->mutex);
    // While a file object refers to one of its devices, or an unload is already pending, the
    // routine is not called. The driver is only marked and Pending returned.
    if (internals.unloadPending || state_->Referenced(driver)) {
      internals.unloadPending = true;
      return kStatusPending;
    }
  }
  // Called outside the lock because RunUnload runs driver code, and `mutex` is never held while
  // driver code runs.
  return state_->RunUnload(driver);
}

Status KernelState::RunUnload(Driver* driver) {
  DriverInternals& internals = driver->Internals();
  host::Irql() = PASSIVE_LEVEL;
  // If the call is refused or abandoned by a bug check, the driver stays loaded and unloadPending
  // is left as it was.
  if (!CallDriver("DriverUnload", [&] { internals.object.DriverUnload(&internals.object); })) {
    return kStatusUnsuccessful;
  }
  if (host::Irql() != PASSIVE_LEVEL) {
    Note(ReportKind::IrqlMisuse, Narrow(internals.name) + ": the unload routine returned at IRQL " +
                                     std::to_string(host::Irql()));
    host::Irql() = PASSIVE_LEVEL;
  }
  ReleaseDriver(*this, driver, "at unload", false);
  internals.unloadPending = false;
  return kStatusSuccess;
}

bool KernelState::Referenced(const Driver* driver) const {
  // Reads `files` without locking; the caller holds `mutex`.
  for (const auto& [handle, file] : files) {
    if (file->device->driver == driver) return true;
  }
  return false;
}

std::vector<PoolBlock> Kernel::PoolBlocks(const Driver* owner) const { return state_->pool.Blocks(owner); }
std::vector<PoolBlock> Kernel::Allocations(const Driver* owner) const { return state_->pool.Allocated(owner); }

// The reports are returned as a copy made under the lock.
std::vector<Report> Kernel::Reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->reports;
}

std::vector<Report> Kernel::Reports(ReportKind kind) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Report> matching;
  for (const Report& report : state_->reports) {
    if (report.kind == kind) matching.push_back(report);
  }
  return matching;
}

void Kernel::ClearReports() {
  std::lock_guard lock(state_->mutex);
  state_->reports.clear();
}

std::vector<std::string> Kernel::DebugOutput() const {
  std::lock_guard lock(state_->mutex);
  return state_->debugOutput;
}

const void* Kernel::Routine(std::string_view module, std::string_view name) const {
  const RoutineEntry* entry = FindRoutine(module, name);
  return entry != nullptr ? entry->address : nullptr;
}

bool Kernel::CallDriver(const std::string& what, const std::function<void()>& call) {
  return state_->CallDriver(what, call);
}

std::vector<StackUse> Kernel::StackUses() const {
  std::lock_guard lock(state_->mutex);
  return state_->stackUses;
}

// Read under stopMutex, the lock StopSystem records with, not the tables' mutex.
std::optional<BugCheckInfo> Kernel::BugCheck() const {
  std::lock_guard lock(state_->stopMutex);
  return state_->bugCheck;
}

uint64_t Kernel::GuardChecks() const { return host::GuardChecks(); }
uint64_t Kernel::GuardDispatches() const { return host::GuardDispatches(); }

}  // namespace ferrokern
