// The I/O manager: devices and their names, file objects behind handles, and requests built and
// dispatched as the system builds them (one stack location per device stack entry, buffers
// placed by the control code's method or the device's I/O flags).
#include "tools/ferrokern/kernel_state.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/nt.h"

namespace ferrokern {
namespace {

// The layouts drivers rely on, as the system defines them; mingw-w64's headers must agree.
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 0x68);
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 0x70);
static_assert(sizeof(DRIVER_OBJECT) == 0x150);
static_assert(offsetof(DEVICE_OBJECT, Flags) == 0x30);
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 0x40);
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 0x4C);
// The IRP and stack location offsets are checked as well, because Dispatch writes these fields
// directly and a built driver reads them at fixed offsets; any mismatch stops the build instead.
static_assert(offsetof(IRP, IoStatus) == 0x30);
static_assert(offsetof(IRP, RequestorMode) == 0x40);
static_assert(offsetof(IRP, UserBuffer) == 0x70);
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0xB8);
static_assert(sizeof(IRP) == 0xD0);
static_assert(sizeof(IO_STACK_LOCATION) == 0x48);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 0x08);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x10);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x20);
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == 0x30);
static_assert(offsetof(FILE_OBJECT, FsContext) == 0x18);
static_assert(sizeof(FILE_OBJECT) == 0xD8);
static_assert(sizeof(FAST_MUTEX) == 0x38);

// Rounds up to the next multiple of 16, so 20 becomes (20+15)&~15 = 32, 16 stays 16 and 0 stays 0.
constexpr size_t Align16(size_t size) { return (size + 15) & ~size_t{15}; }

// Fills the dispatcher header as KeInitializeEvent would: Size counts LONG units rather than
// bytes, and an empty wait list is a head whose Flink and Blink point back at itself.
void InitializeEvent(KEVENT& event, EVENT_TYPE type, bool signalled) {
  event.Header.Type = static_cast<UCHAR>(type);
  event.Header.Size = sizeof(KEVENT) / sizeof(LONG);
  event.Header.SignalState = signalled;
  event.Header.WaitListHead.Flink = event.Header.WaitListHead.Blink = &event.Header.WaitListHead;
}

// Length counts bytes of WCHARs, so an odd length such as 3 is refused, as is a length beyond
// MaximumLength; a null Buffer is accepted only for an empty string.
bool ValidString(const UNICODE_STRING& string) {
  return string.Length % 2 == 0 && string.Length <= string.MaximumLength &&
         (string.Length == 0 || string.Buffer != nullptr);
}

// Everything a request owns while it is in flight.
struct RequestMemory {
  // Holds the IRP together with its stack locations as one block; when the driver keeps the
  // request past Dispatch, the whole structure is released rather than freed.
  std::unique_ptr<uint8_t[]> irp;
  // Allocated by Dispatch's buffered helper only when a buffered transfer has a nonzero length;
  // otherwise it stays empty and nothing is copied back.
  std::unique_ptr<uint8_t[]> systemBuffer;
  MDL mdl{};
  IO_SECURITY_CONTEXT security{};
  // The requester's status block that the IRP's UserIosb points at; it lives exactly as long as
  // the IRP does.
  IO_STATUS_BLOCK userStatus{};
};

// Describes the caller's buffer as already locked and mapped, so no pages are probed; for the
// address 0x12345678 StartVa is 0x12345000 and ByteOffset 0x678. A null buffer or a zero length
// returns nullptr, which leaves the IRP's MdlAddress null.
MDL* DescribeBuffer(MDL& mdl, void* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return nullptr;
  const auto address = reinterpret_cast<uintptr_t>(buffer);
  mdl.Size = sizeof(MDL);
  mdl.MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED;
  mdl.MappedSystemVa = buffer;
  mdl.StartVa = reinterpret_cast<void*>(address & ~uintptr_t{0xFFF});
  mdl.ByteOffset = static_cast<ULONG>(address & 0xFFF);
  mdl.ByteCount = length;
  return &mdl;
}

// How a call into a dispatch routine is named in stack uses and bug checks.
std::string RequestName(const Request& request) {
  // Indexed by major code; the empty entry at 1 fails the non-empty test, so that major falls
  // through to the numeric form "IRP_MJ 1".
  static constexpr const char* kMajors[] = {"IRP_MJ_CREATE", "", "IRP_MJ_CLOSE", "IRP_MJ_READ", "IRP_MJ_WRITE"};
  std::string name = request.major < std::size(kMajors) && *kMajors[request.major] ? kMajors[request.major]
                     : request.major == IRP_MJ_DEVICE_CONTROL                       ? "IRP_MJ_DEVICE_CONTROL"
                     : request.major == IRP_MJ_INTERNAL_DEVICE_CONTROL              ? "IRP_MJ_INTERNAL_DEVICE_CONTROL"
                     : request.major == IRP_MJ_CLEANUP                              ? "IRP_MJ_CLEANUP"
                                                        : "IRP_MJ " + std::to_string(request.major);
  // Control requests also carry their code in hex, which tells apart the calls that reach the same
  // dispatch routine.
  if (request.major == IRP_MJ_DEVICE_CONTROL || request.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    name += " " + Hex(request.ioControlCode);
  }
  return name;
}

// Builds the request for device as IoAllocateIrp and IoBuildDeviceIoControlRequest would, sends
// it as IoCallDriver does, and waits for its completion.
Completion Dispatch(KernelState& state, DEVICE_OBJECT* device, FILE_OBJECT* file, const Request& request) {
  Completion completion;
  // Refused before anything is built, since a larger major would index past the end of the
  // driver's MajorFunction table.
  if (request.major > IRP_MJ_MAXIMUM_FUNCTION) {
    completion.returned = completion.status = kStatusInvalidParameter;
    return completion;
  }
  // A device that reports a StackSize of 0 still gets one stack location, so the IRP always has a
  // current location to hand to the driver.
  const CCHAR stackCount = std::max<CCHAR>(device->StackSize, 1);
  // The stack locations follow the IRP directly in the same allocation, which is the layout that
  // the stacks pointer below relies on.
  const size_t irpSize = sizeof(IRP) + stackCount * sizeof(IO_STACK_LOCATION);
  auto memory = std::make_unique<RequestMemory>();
  memory->irp = std::make_unique<uint8_t[]>(irpSize);
  IRP* irp = reinterpret_cast<IRP*>(memory->irp.get());
  auto* stacks = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(irpSize);
  irp->StackCount = stackCount;
  // The IRP starts the way IoAllocateIrp leaves it: CurrentLocation is StackCount+1 and the
  // current location sits one past the last. With two locations, the decrement before the call
  // turns 3 into 2 and moves the pointer from stacks+2 to stacks+1, the location filled in here.
  irp->CurrentLocation = static_cast<CHAR>(stackCount + 1);
  irp->Tail.Overlay.CurrentStackLocation = stacks + stackCount;
  irp->RequestorMode = static_cast<KPROCESSOR_MODE>(request.requestor);
  irp->UserIosb = &memory->userStatus;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Flags = IRP_SYNCHRONOUS_API;
  if (request.major == IRP_MJ_CREATE) irp->Flags |= IRP_CREATE_OPERATION;
  if (request.major == IRP_MJ_CLOSE) irp->Flags |= IRP_CLOSE_OPERATION;

  IO_STACK_LOCATION* stack = stacks + stackCount - 1;  // the next location, which the call makes current
  stack->MajorFunction = request.major;
  stack->MinorFunction = request.minor;
  stack->DeviceObject = device;
  // The file object appears on the stack only when the request asks for it; OriginalFileObject is
  // set either way.
  stack->FileObject = request.withFileObject ? file : nullptr;

  void* copyBack = nullptr;  // buffered output goes back to the caller on completion
  // Allocates length bytes, which start zeroed, copies inputLength bytes of input into them and
  // points SystemBuffer there. Callers pass an inputLength no larger than length, and a zero
  // length leaves SystemBuffer null.
  const auto buffered = [&](size_t length, const void* input, size_t inputLength) {
    if (length == 0) return;
    memory->systemBuffer = std::make_unique<uint8_t[]>(length);
    if (input != nullptr && inputLength != 0) std::memcpy(memory->systemBuffer.get(), input, inputLength);
    irp->AssociatedIrp.SystemBuffer = memory->systemBuffer.get();
  };
  switch (request.major) {
    case IRP_MJ_CREATE:
      memory->security.DesiredAccess = FILE_ALL_ACCESS;
      stack->Parameters.Create.SecurityContext = &memory->security;
      stack->Parameters.Create.Options = FILE_OPEN << 24;
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      auto& parameters = stack->Parameters.DeviceIoControl;
      parameters.IoControlCode = request.ioControlCode;
      parameters.InputBufferLength = request.inputLength;
      parameters.OutputBufferLength = request.outputLength;
      // The low two bits of the control code select the transfer method.
      switch (request.ioControlCode & 3) {
        case METHOD_BUFFERED:
          // One system buffer serves both directions and is sized to the larger length: with 8
          // bytes of input and 64 of output it is 64 bytes long, the first 8 are the input, and on
          // completion the output is copied back from it.
          buffered(std::max(request.inputLength, request.outputLength), request.input, request.inputLength);
          irp->UserBuffer = request.output;
          copyBack = request.output;
          break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
          // Input is copied into a system buffer, while output is described by an MDL over the
          // caller's own memory.
          buffered(request.inputLength, request.input, request.inputLength);
          irp->MdlAddress = DescribeBuffer(memory->mdl, request.output, request.outputLength);
          break;
        // Both pointers go to the driver exactly as the caller gave them.
        case METHOD_NEITHER:
          parameters.Type3InputBuffer = const_cast<void*>(request.input);
          irp->UserBuffer = request.output;
          break;
      }
      break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      const bool read = request.major == IRP_MJ_READ;
      void* buffer = read ? request.output : const_cast<void*>(request.input);
      const uint32_t length = read ? request.outputLength : request.inputLength;
      (read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length) = length;
      // DO_BUFFERED_IO is tested first, so a device with both flags set gets buffering. A buffered
      // read starts with a zeroed buffer that is copied back on completion; a buffered write
      // copies its data in.
      if (device->Flags & DO_BUFFERED_IO) {
        buffered(length, read ? nullptr : request.input, read ? 0 : length);
        if (read) copyBack = request.output;
      } else if (device->Flags & DO_DIRECT_IO) {
        irp->MdlAddress = DescribeBuffer(memory->mdl, buffer, length);
      } else {
        irp->UserBuffer = buffer;
      }
      break;
    }
    default:
      break;
  }

  {
    // The request is registered with zero completions before the call, so that IofCompleteRequest
    // finds it whether the dispatch routine completes it or another thread does so later.
    std::lock_guard lock(state.mutex);
    state.issuedRequests[irp] = 0;
  }
  // Moves to the next location as IoCallDriver does, making stacks+stackCount-1 current.
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  // Dispatch routines are entered at PASSIVE_LEVEL.
  host::Irql() = PASSIVE_LEVEL;
  // A missing routine is reported and then replaced by InvalidDeviceRequest, so the request still
  // completes with STATUS_INVALID_DEVICE_REQUEST.
  PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[request.major];
  if (routine == nullptr) {
    state.Note(ReportKind::ObjectMisuse, "the driver's dispatch routine for major " + std::to_string(request.major) +
                                             " is null");
    routine = &InvalidDeviceRequest;
  }
  const std::string what = "request (major " + std::to_string(request.major) + ")";
  if (!state.CallDriver(RequestName(request), [&] { completion.returned = routine(device, irp); })) {
    // The system stopped during the request (or before it): nothing completes it any more.
    (void)memory.release();
    completion.returned = completion.status = kStatusUnsuccessful;
    return completion;
  }
  // IRQL is reset after the report so that a later call is not entered at the level this routine
  // left behind.
  if (host::Irql() != PASSIVE_LEVEL) {
    state.Note(ReportKind::IrqlMisuse, "a dispatch routine returned at IRQL " + std::to_string(host::Irql()) +
                                           " from a " + what);
    host::Irql() = PASSIVE_LEVEL;
  }
  // A pending request is completed by the driver later, on another thread: wait for that.
  int completions = 0;
  // Waits only while the routine returned pending and nothing has completed the request yet. Any
  // other return value ends the wait at once, and after 3,000,000 yields the request is treated as
  // never completed.
  for (int waited = 0;; ++waited) {
    {
      std::lock_guard lock(state.mutex);
      completions = state.issuedRequests[irp];
    }
    if (completions != 0 || completion.returned != kStatusPending || waited > 3000000) break;
    host::YieldProcessor();
  }
  completion.completed = completions != 0;
  completion.status = irp->IoStatus.Status;
  completion.information = irp->IoStatus.Information;
  // A request that was returned without being completed is reported. If the routine returned
  // pending, the driver may still complete it, so it stays registered and its memory is kept.
  if (!completion.completed) {
    state.Note(ReportKind::RequestNotCompleted, "a " + what + " returned " + StatusText(completion.returned) +
                                                    " without completing it");
    if (completion.returned == kStatusPending) {
      (void)memory.release();  // the driver still holds it
      return completion;
    }
  } else if (completion.returned != kStatusPending && completion.returned != completion.status) {
    state.Note(ReportKind::StatusMismatch, "a " + what + " returned " + StatusText(completion.returned) +
                                               " but was completed with " + StatusText(completion.status));
  }
  {
    std::lock_guard lock(state.mutex);
    // Removed from the table so that any later IofCompleteRequest of this pointer is reported as
    // no request in flight.
    state.issuedRequests.erase(irp);
  }
  // Buffered output is copied back unless the status is an error. The amount is the smaller of
  // Information and outputLength, so Information 100 with a 64-byte output copies 64 bytes.
  if (copyBack != nullptr && memory->systemBuffer && !NT_ERROR(completion.status)) {
    std::memcpy(copyBack, memory->systemBuffer.get(), std::min<uint64_t>(completion.information, request.outputLength));
  }
  return completion;
}

}  // namespace

// Completes the request itself and returns the same status, so Dispatch sees exactly one
// completion and no status mismatch.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  nt::IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Finds the device by case-insensitive name among devices that are named and not deleted. Refusals
// come in this order: name not found, device still initializing, unload pending, then exclusive
// device already open. openFiles is raised under the lock before the create is sent, so a device
// deleted meanwhile keeps its record until this file is done with it.
OpenResult Kernel::Open(std::wstring_view deviceName, RequestorMode requestor) {
  KernelState& state = *state_;
  const std::wstring key = LowerCase(deviceName);
  auto file = std::make_unique<FileRecord>();
  DEVICE_OBJECT* device = nullptr;
  {
    std::lock_guard lock(state.mutex);
    DeviceRecord* found = nullptr;
    for (auto& [object, record] : state.devices) {
      if (!record->deleted && !record->name.empty() && LowerCase(record->name) == key) found = record.get();
    }
    if (found == nullptr) return OpenResult{kStatusObjectNameNotFound, 0};
    if (found->object->Flags & DO_DEVICE_INITIALIZING) return OpenResult{kStatusNoSuchDevice, 0};
    if (found->driver->Internals().unloadPending) return OpenResult{kStatusDeletePending, 0};
    if (found->exclusive && found->openFiles != 0) return OpenResult{kStatusAccessDenied, 0};
    found->openFiles++;
    file->device = found;
    device = found->object;
  }
  FILE_OBJECT& object = file->file;
  object.Type = IO_TYPE_FILE;
  object.Size = sizeof(FILE_OBJECT);
  object.DeviceObject = device;
  InitializeEvent(object.Lock, SynchronizationEvent, false);
  InitializeEvent(object.Event, NotificationEvent, false);
  Request create;
  create.major = IRP_MJ_CREATE;
  create.requestor = requestor;
  // The create request goes out before any handle exists; a handle is assigned only when the
  // driver returns success.
  const Completion completion = Dispatch(state, device, &object, create);
  std::lock_guard lock(state.mutex);
  if (!NT_SUCCESS(completion.returned)) {
    DeviceRecord* record = file->device;
    // A failed create gives back the open count, and it frees the record if the device was deleted
    // while the create was in flight.
    if (--record->openFiles == 0 && record->deleted) state.devices.erase(record->object);
    return OpenResult{completion.returned, 0};
  }
  const Handle handle = state.nextHandle++;
  state.files[handle] = std::move(file);
  return OpenResult{completion.returned, handle};
}

Completion Kernel::Send(Handle handle, const Request& request) {
  KernelState& state = *state_;
  FileRecord* file = nullptr;
  {
    std::lock_guard lock(state.mutex);
    const auto it = state.files.find(handle);
    if (it != state.files.end()) file = it->second.get();
  }
  if (file == nullptr) {
    Completion refused;
    refused.returned = refused.status = kStatusInvalidHandle;
    return refused;
  }
  return Dispatch(state, file->device->object, &file->file, request);
}

// Fills in only the control fields, leaving the other Request fields at their defaults, and passes
// the result to Send, which maps the handle to its file.
Completion Kernel::Control(uint8_t major, Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                           void* output, uint32_t outputLength, RequestorMode requestor) {
  Request request;
  request.major = major;
  request.requestor = requestor;
  request.ioControlCode = code;
  request.input = input;
  request.inputLength = inputLength;
  request.output = output;
  request.outputLength = outputLength;
  return Send(handle, request);
}

Completion Kernel::InternalDeviceControl(Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                                         void* output, uint32_t outputLength, RequestorMode requestor) {
  return Control(IRP_MJ_INTERNAL_DEVICE_CONTROL, handle, code, input, inputLength, output, outputLength, requestor);
}

Completion Kernel::DeviceControl(Handle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                                 uint32_t outputLength, RequestorMode requestor) {
  return Control(IRP_MJ_DEVICE_CONTROL, handle, code, input, inputLength, output, outputLength, requestor);
}

// cleanedUp is set under the lock before the request is sent, so a repeated call, including the
// one Close makes, returns success without sending a second IRP_MJ_CLEANUP.
Status Kernel::Cleanup(Handle handle) {
  KernelState& state = *state_;
  FileRecord* file = nullptr;
  {
    std::lock_guard lock(state.mutex);
    const auto it = state.files.find(handle);
    if (it == state.files.end()) return kStatusInvalidHandle;
    file = it->second.get();
    if (file->cleanedUp) return kStatusSuccess;
    file->cleanedUp = true;
  }
  Request cleanup;
  cleanup.major = IRP_MJ_CLEANUP;
  return Dispatch(state, file->device->object, &file->file, cleanup).returned;
}

Status Kernel::Close(Handle handle) {
  KernelState& state = *state_;
  // Cleanup runs first unless it has already run. Once the handle is removed below, no other call
  // can reach this file.
  const Status cleanup = Cleanup(handle);
  if (cleanup == kStatusInvalidHandle) return cleanup;
  std::unique_ptr<FileRecord> file;
  {
    std::lock_guard lock(state.mutex);
    const auto it = state.files.find(handle);
    if (it == state.files.end()) return kStatusInvalidHandle;
    file = std::move(it->second);
    state.files.erase(it);
  }
  Request close;
  close.major = IRP_MJ_CLOSE;
  const Status closed = Dispatch(state, file->device->object, &file->file, close).returned;
  Driver* const driver = file->device->driver;
  bool unload = false;
  {
    std::lock_guard lock(state.mutex);
    DeviceRecord* device = file->device;
    // The last open file of a deleted device frees that device's record, since IoDeleteDevice
    // leaves a record in place while files remain open.
    if (--device->openFiles == 0 && device->deleted) state.devices.erase(device->object);
    // The last file object of a driver whose unload is pending: the unload goes ahead.
    unload = driver->Internals().unloadPending && !state.Referenced(driver);
  }
  if (unload) state.RunUnload(driver);
  // A failed cleanup status takes precedence over the close status.
  return NT_SUCCESS(cleanup) ? closed : cleanup;
}

namespace nt {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject) {
  KernelState& state = State();
  Driver* driver = state.DriverOf(driverObject);
  if (driver == nullptr || deviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring name;
  if (deviceName != nullptr) {
    if (!ValidString(*deviceName)) return STATUS_OBJECT_NAME_INVALID;
    name.assign(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
    // A name, when one is given, must begin with a backslash; an empty or absent name makes an
    // unnamed device.
    if (!name.empty() && name[0] != L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  auto record = std::make_unique<DeviceRecord>();
  // One block holds the DEVICE_OBJECT, then the extension at a 16-aligned offset, then the
  // DEVOBJ_EXTENSION. An extensionSize of 24 reserves Align16(24) = 32 bytes, while Size records
  // sizeof(DEVICE_OBJECT) + 24.
  const size_t extensionAt = Align16(sizeof(DEVICE_OBJECT));
  const size_t objectExtensionAt = extensionAt + Align16(extensionSize);
  record->memory = std::make_unique<uint8_t[]>(objectExtensionAt + sizeof(DEVOBJ_EXTENSION));
  DEVICE_OBJECT* device = reinterpret_cast<DEVICE_OBJECT*>(record->memory.get());
  auto* objectExtension = reinterpret_cast<DEVOBJ_EXTENSION*>(record->memory.get() + objectExtensionAt);
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
  device->DriverObject = driverObject;
  // DO_DEVICE_INITIALIZING stays set until the driver clears it, and until then Open refuses the
  // device with kStatusNoSuchDevice.
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = characteristics;
  device->DeviceExtension = extensionSize != 0 ? record->memory.get() + extensionAt : nullptr;
  device->DeviceType = deviceType;
  device->StackSize = 1;
  device->DeviceObjectExtension = objectExtension;
  objectExtension->Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
  objectExtension->Size = sizeof(DEVOBJ_EXTENSION);
  objectExtension->DeviceObject = device;
  InitializeEvent(device->DeviceLock, SynchronizationEvent, true);
  record->object = device;
  record->driver = driver;
  record->name = name;
  record->exclusive = exclusive;

  std::lock_guard lock(state.mutex);
  // Names collide case-insensitively, and only with devices that have not been deleted. On a
  // collision the new record is destroyed and nothing is linked.
  if (!name.empty()) {
    const std::wstring key = LowerCase(name);
    for (const auto& [object, existing] : state.devices) {
      if (!existing->deleted && LowerCase(existing->name) == key) return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  // The new device goes at the head of the driver's device list.
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  state.devices[device] = std::move(record);
  *deviceObject = device;
  return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT device) {
  KernelState& state = State();
  std::unique_lock lock(state.mutex);
  const auto it = state.devices.find(device);
  if (it == state.devices.end() || it->second->deleted) {
    lock.unlock();
    state.Note(ReportKind::ObjectMisuse, "IoDeleteDevice of " + Hex(reinterpret_cast<uintptr_t>(device)) +
                                             ", which is no device (or was deleted before)");
    return;
  }
  DeviceRecord& record = *it->second;
  // Unlinks the device from its driver's list; if the device is not found there, the list is left
  // unchanged.
  for (PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
    if (*link == device) {
      *link = device->NextDevice;
      break;
    }
  }
  record.deleted = true;
  // While files are still open, the record stays marked as deleted, and the last Close or a failed
  // Open frees it.
  if (record.openFiles == 0) state.devices.erase(it);
}

// Only counts completions for a registered request; Dispatch's wait loop reads this count. The
// mutex is released before either misuse is noted.
VOID FASTCALL IofCompleteRequest(PIRP irp, CCHAR) {
  KernelState& state = State();
  std::unique_lock lock(state.mutex);
  const auto it = state.issuedRequests.find(irp);
  if (it == state.issuedRequests.end()) {
    lock.unlock();
    state.Note(ReportKind::ObjectMisuse, "IofCompleteRequest of " + Hex(reinterpret_cast<uintptr_t>(irp)) +
                                             ", which is no request in flight");
    return;
  }
  if (++it->second > 1) {
    lock.unlock();
    state.Note(ReportKind::RequestCompletedTwice,
               "IofCompleteRequest of a request already completed (" + StatusText(irp->IoStatus.Status) + ")");
  }
}

}  // namespace nt
}  // namespace ferrokern
