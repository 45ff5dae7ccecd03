// fktest.sys: a small real driver that exercises the emulated kernel. It creates a device named
// after its service, handles create, cleanup, close, internal and ordinary device control, takes
// its unload routine away while a handle is open, allocates from the pool type its Windows
// version calls for, and answers requests that read what only a kernel has (the shared user data
// page, the interrupt level, the loader-written guard pointers).
#include "kernel/ddk.h"

#include "ferrolib.h"
#include "test_driver/fktest.h"
#include "tools/ferrokern/table_requests.h"

extern "C" {
// Declared with C linkage so that the entry stub in entry.cpp can call DriverEntry and name
// GsDriverEntry. FktSecurityCookie returns word 0 (the cookie) or word 1 (its complement) of the
// cookie array.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS GsDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
ULONG64 FktSecurityCookie(unsigned index);
// Both pointers are const volatile, so each use reads memory and sees whatever the loader wrote
// there after the image was built.
extern void (*const volatile __guard_check_icall_fptr)();
extern void (*const volatile __guard_dispatch_icall_fptr)();
void FktGuardTarget();
}
// Fills the two canned tables. DriverEntry calls it only under the tables service, and before it
// sets g_tables.
void FktFillTables();
void FktCopyIntoSmallBuffer(ULONG bytes);
// Returns nullptr for any code other than the two table requests, so InternalDeviceControl falls
// through to the fktest requests.
const ExportTable* FktTable(ULONG code);
extern "C" {
#ifdef FKTEST_ABSENT_IMPORT
// A routine no kernel exports: the load must be refused, naming it.
NTSYSAPI VOID NTAPI FerroKernTestAbsentRoutine(VOID);
#endif
}

// Answers kGuardTargetAnswer without touching the stack: called from inline assembly.
asm(R"(
    .text
    .globl FktGuardTarget
FktGuardTarget:
    movl $0x5A17C0DE, %eax
    ret
)");

namespace {

// OR'd into the pool type by AllocateZeroed only. Allocate passes the caller's type unchanged.
constexpr ULONG kPoolZeroAllocation = 0x400;
// Passed to NtQuerySystemInformation with a one-byte buffer; a nonzero byte on success sets
// g_poolZeroing.
constexpr ULONG kSystemPoolZeroingInformation = 227;
using QuerySystemInformation = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// Allocated once in DriverEntry. It is freed by Unload or when IoCreateDevice fails, and Query
// starts each answer from a copy of it.
struct DriverState {
  fktest::Query query;  // what the entry point learned; the rest is filled per request
};

// Set by IoCreateDevice and deleted in Unload; null before the device exists and after unload.
PDEVICE_OBJECT g_device = nullptr;
DriverState* g_state = nullptr;
// NonPagedPoolNx from Windows 6.2 onward, else NonPagedPool; chosen in DriverEntry before the
// state block is allocated.
POOL_TYPE g_nonPagedPool = NonPagedPool;
// True only when the system query succeeded and reported a nonzero byte; AllocateZeroed then skips
// its own clearing.
bool g_poolZeroing = false;
// Initialised in DriverEntry before any dispatch routine can run. It pairs the open-count
// transitions with the unload-pointer swap, and it is also the lock the Mutex request takes.
FAST_MUTEX g_mutex;
bool g_tables = false;  // hands out the canned export tables
// Raised in Create and lowered in Cleanup; Query reports it without taking the mutex.
volatile LONG g_openCount = 0;
// Holds the driver's unload routine from the first create to the last cleanup.
PDRIVER_UNLOAD g_savedUnload = nullptr;
bool g_keepUnload = false;  // the unload routine stays set while handles are open
// Storage for the device name. 128 WCHARs is 256 bytes, so "\Device\" plus the service name must
// fit, or the append fails and DriverEntry returns that status.
WCHAR g_deviceName[128];

// Pool memory as the module takes it: zero-allocation flag, and zeroed by hand when the system
// does not report that it zeroes.
PVOID AllocateZeroed(SIZE_T size, ULONG tag, bool* arrivedZeroed) {
  // Bytes are checked before any clearing, so arrivedZeroed reports what the pool handed back, not
  // what the caller gets.
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(g_nonPagedPool | kPoolZeroAllocation),
                                                          size, tag));
  if (block == nullptr) return nullptr;
  bool zero = true;
  // With size 0 the loop never runs and zero stays true.
  for (SIZE_T i = 0; i < size; ++i) zero = zero && block[i] == 0;
  if (arrivedZeroed != nullptr) *arrivedZeroed = zero;
  if (!g_poolZeroing) RtlZeroMemory(block, size);
  return block;
}

// Every dispatch path ends here; Information defaults to 0 for requests that return no data.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A single movq from an address held in a register: the 64-bit register-indirect read that
// SharedRead.quad records.
ULONG64 ReadSharedQuad(ULONG64 address) {
  ULONG64 value;
  asm volatile("movq (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}

// Internal requests: each handler is reached through a table of absolute addresses, which the
// loader must relocate when the image is not at its preferred base.
struct Buffers {
  PVOID input;
  ULONG inputLength;
  PVOID output;
  ULONG outputLength;
  // Set by a handler on success; InternalDeviceControl passes it on as IoStatus.Information only
  // when the status succeeds.
  ULONG_PTR information;
};

// Declared ahead so kHandlers can list Query first. Query reads Handlers()[0], so it must stay
// entry 0.
NTSTATUS Query(Buffers& b);

NTSTATUS Allocate(Buffers& b) {
  if (b.inputLength < sizeof(fktest::Allocation) || b.outputLength < sizeof(fktest::Allocated)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Pool type, size and tag come straight from the request, without the zero-allocation flag
  // AllocateZeroed adds.
  const auto* request = static_cast<const fktest::Allocation*>(b.input);
  auto* answer = static_cast<fktest::Allocated*>(b.output);
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(request->type), request->size, request->tag));
  answer->address = reinterpret_cast<ULONG64>(block);
  // True only for a non-null block whose every byte is zero; a successful zero-size allocation
  // therefore reports true.
  answer->arrivedZeroed = block != nullptr;
  for (ULONG64 i = 0; block != nullptr && i < request->size; ++i) answer->arrivedZeroed &= block[i] == 0;
  // 0 both for a failed allocation and for size 0, where there is no byte to read.
  answer->firstByte = block != nullptr && request->size != 0 ? block[0] : 0;
  // Set even on failure, but a failed status makes InternalDeviceControl report 0 bytes.
  b.information = sizeof(fktest::Allocated);
  return block != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS Free(Buffers& b) {
  if (b.inputLength < sizeof(fktest::Release)) return STATUS_INVALID_PARAMETER;
  const auto* request = static_cast<const fktest::Release*>(b.input);
  ExFreePoolWithTag(reinterpret_cast<PVOID>(request->address), request->tag);
  return STATUS_SUCCESS;
}

NTSTATUS ReadShared(Buffers& b) {
  if (b.inputLength < sizeof(ULONG) || b.outputLength < sizeof(fktest::SharedRead)) return STATUS_INVALID_PARAMETER;
  const ULONG offset = *static_cast<const ULONG*>(b.input);
  // Keeps the 8-byte quad read inside the page: with a 4096-byte page the largest offset is 4088,
  // reading bytes 4088 to 4095.
  if (offset > PAGE_SIZE - 8) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<fktest::SharedRead*>(b.output);
  const ULONG64 address = KI_USER_SHARED_DATA + offset;
  ULONG64 time;
  ULONG major, dword, word, byte;
  // The 64-bit absolute-address form of mov only moves to or from the accumulator, hence the "=a"
  // outputs on both lines.
  asm volatile("movabsq 0xFFFFF78000000014, %0" : "=a"(time)::"memory");
  asm volatile("movabsl 0xFFFFF7800000026C, %0" : "=a"(major)::"memory");
  // The same address is read at three widths, each a separate instruction form the kernel must
  // serve.
  asm volatile("movl (%1), %0" : "=r"(dword) : "r"(address) : "memory");
  asm volatile("movzwl (%1), %0" : "=r"(word) : "r"(address) : "memory");
  asm volatile("movzbl (%1), %0" : "=r"(byte) : "r"(address) : "memory");
  out->systemTimeAbsolute = time;
  out->majorAbsolute = major;
  out->quad = ReadSharedQuad(address);
  out->dword = dword;
  out->word = static_cast<uint16_t>(word);
  out->byte = static_cast<uint8_t>(byte);
  b.information = sizeof(fktest::SharedRead);
  return STATUS_SUCCESS;
}

NTSTATUS Irql(Buffers& b) {
  if (b.outputLength < sizeof(fktest::IrqlTrace)) return STATUS_INVALID_PARAMETER;
  auto* trace = static_cast<fktest::IrqlTrace*>(b.output);
  // before and after bracket one raise to DISPATCH_LEVEL; KeLowerIrql returns to the saved level,
  // so after matches before unless something else changes the level.
  trace->before = KeGetCurrentIrql();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  trace->raised = KeGetCurrentIrql();
  KeLowerIrql(old);
  trace->after = KeGetCurrentIrql();
  b.information = sizeof(fktest::IrqlTrace);
  return STATUS_SUCCESS;
}

NTSTATUS Mutex(Buffers& b) {
  if (b.outputLength < 1) return STATUS_INVALID_PARAMETER;
  // Fast mutex acquisition raises the IRQL, so the byte written is the level while it is held, not
  // the caller's level.
  ExAcquireFastMutex(&g_mutex);
  *static_cast<UCHAR*>(b.output) = KeGetCurrentIrql();
  ExReleaseFastMutex(&g_mutex);
  b.information = 1;
  return STATUS_SUCCESS;
}

// Calls through both loader-written pointers as compiler-instrumented code would: the check
// with the target in rcx, the dispatch with the target in rax.
NTSTATUS Guard(Buffers& b) {
  if (b.outputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  void (*target)() = &FktGuardTarget;
  // The "m" operand makes the call load the pointer at call time. The target goes in rcx, and the
  // check's result is not used.
  asm volatile("call *%[check]" : : [check] "m"(__guard_check_icall_fptr), "c"(target) : "cc", "memory");
  ULONG answer;
  // FktGuardTarget writes its answer to eax. With the unrelocated dispatch routine, which jumps
  // through rax, the target runs directly and the answer still arrives.
  asm volatile("call *%[dispatch]" : "=a"(answer) : [dispatch] "m"(__guard_dispatch_icall_fptr), "a"(target)
               : "cc", "memory");
  *static_cast<ULONG*>(b.output) = answer;
  b.information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// Uses about `bytes` of stack, a frame at a time.
__attribute__((noinline)) ULONG Descend(ULONG bytes) {
  // volatile keeps the 480-byte frame in memory, so each level really takes that much stack.
  volatile UCHAR frame[480];
  frame[0] = static_cast<UCHAR>(bytes);
  frame[sizeof(frame) - 1] = 1;
  // For example, 1000 bytes recurses at 1000, 520 and 40, so three frames of 480 bytes each plus
  // call overhead.
  if (bytes <= sizeof(frame)) return frame[0];
  return Descend(bytes - sizeof(frame)) + frame[0] + frame[sizeof(frame) - 1];  // no tail call
}

NTSTATUS UseStack(Buffers& b) {
  if (b.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  // The result of Descend is dropped; the request returns no data, so Information stays 0.
  Descend(*static_cast<const ULONG*>(b.input));
  return STATUS_SUCCESS;
}

// Changes wide register state a driver must save first (KeSaveExtendedProcessorState) and
// does not: what the kernel catches.
NTSTATUS WideState(Buffers& b) {
  if (b.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  switch (*static_cast<const ULONG*>(b.input)) {
    case fktest::kYmmUpperHalf: asm volatile("vpcmpeqd %%ymm1, %%ymm1, %%ymm1" ::: "xmm1"); break;
    case fktest::kZmm20: asm volatile("vpternlogd $0xff, %%zmm20, %%zmm20, %%zmm20" ::: "memory"); break;
    case fktest::kOpmask3: asm volatile("kxnorw %%k3, %%k3, %%k3" ::: "memory"); break;
    // Any other selector changes nothing and is rejected.
    default: return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

const ULONG kReadOnlyWord = 0x0DDBA11;

NTSTATUS WriteReadOnly(Buffers&) {
  const ULONG* word = &kReadOnlyWord;
  asm("" : "+r"(word));  // written through memory, not folded away
  *const_cast<volatile ULONG*>(word) = 0;
  return STATUS_SUCCESS;
}

NTSTATUS OverrunStack(Buffers& b) {
  if (b.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  FktCopyIntoSmallBuffer(*static_cast<const ULONG*>(b.input));
  return STATUS_SUCCESS;
}

using Handler = NTSTATUS (*)(Buffers&);
struct HandlerEntry {
  ULONG code;
  Handler handler;
};
// Entry order matters only for Query, which must remain first for queryFromTable to name it.
const HandlerEntry kHandlers[] = {
    {fktest::kQuery, &Query},   {fktest::kAllocate, &Allocate}, {fktest::kFree, &Free}, {fktest::kReadShared, &ReadShared},
    {fktest::kIrql, &Irql},     {fktest::kMutex, &Mutex},       {fktest::kGuard, &Guard},
    {fktest::kUseStack, &UseStack}, {fktest::kWideState, &WideState}, {fktest::kWriteReadOnly, &WriteReadOnly},
    {fktest::kOverrunStack, &OverrunStack},
};

// The table read from memory: the compiler must not fold its entries into direct calls.
const HandlerEntry* Handlers() {
  const HandlerEntry* table = kHandlers;
  // The empty asm hides the pointer's origin, so handler addresses are loaded from the table at
  // run time, where relocation shows.
  asm("" : "+r"(table));
  return table;
}

NTSTATUS Query(Buffers& b) {
  if (b.outputLength < sizeof(fktest::Query)) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<fktest::Query*>(b.output);
  *out = g_state->query;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  out->systemTime = now.QuadPart;
  out->sharedMajorVersion = SharedUserData->NtMajorVersion;
  out->openCount = g_openCount;
  out->cookie = FktSecurityCookie(0);
  out->cookieComplement = FktSecurityCookie(1);
  out->guardCheck = reinterpret_cast<ULONG64>(__guard_check_icall_fptr);
  out->guardDispatch = reinterpret_cast<ULONG64>(__guard_dispatch_icall_fptr);
  // queryFromTable comes from the table's stored absolute address and queryAddress is computed by
  // the code; the two agree only if the loader relocated the table.
  out->queryFromTable = reinterpret_cast<ULONG64>(Handlers()[0].handler);
  out->queryAddress = reinterpret_cast<ULONG64>(&Query);
  b.information = sizeof(fktest::Query);
  return STATUS_SUCCESS;
}

NTSTATUS Misbehave(PIRP irp, ULONG how) {
  switch (how) {
    case fktest::kReturnWithoutCompleting:
      return STATUS_SUCCESS;
    case fktest::kCompleteTwice:
      Complete(irp, STATUS_SUCCESS);
      return Complete(irp, STATUS_SUCCESS);
    case fktest::kReturnOtherStatus:
      Complete(irp, STATUS_UNSUCCESSFUL);
      return STATUS_SUCCESS;
    case fktest::kFreeUnknownAddress:
      ExFreePoolWithTag(const_cast<LONG*>(&g_openCount), fktest::kStateTag);
      return Complete(irp, STATUS_SUCCESS);
    // Any unknown misbehaviour is completed normally with STATUS_INVALID_PARAMETER.
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

// Order of checks: user-mode callers are refused, then table requests (when enabled), then
// kMisbehave, then the handler table, else STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InternalDeviceControl(PIRP irp, PIO_STACK_LOCATION stack) {
  if (irp->RequestorMode != KernelMode) return Complete(irp, STATUS_ACCESS_DENIED);
  const auto& parameters = stack->Parameters.DeviceIoControl;
  // With g_tables false, the two table codes fall through to the handler scan and end as
  // STATUS_INVALID_DEVICE_REQUEST.
  if (const ExportTable* table = g_tables ? FktTable(parameters.IoControlCode) : nullptr) {
    // Bytes 4 to 7 of the reference are left alone.
    auto* reference = static_cast<ferrokern::tables::ExportTableReference*>(irp->UserBuffer);
    // The reference needs all 16 bytes of output, and a null user buffer is refused before
    // anything is written.
    if (reference == nullptr || parameters.OutputBufferLength < sizeof(*reference)) {
      return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    reference->size = sizeof(*reference);
    reference->table = table;
    return Complete(irp, STATUS_SUCCESS);
  }
  if (parameters.IoControlCode == fktest::kMisbehave) {
    // The input word is read only after its length has been checked.
    if (parameters.InputBufferLength < sizeof(ULONG)) return Complete(irp, STATUS_INVALID_PARAMETER);
    return Misbehave(irp, *static_cast<const ULONG*>(parameters.Type3InputBuffer));
  }
  Buffers b{parameters.Type3InputBuffer, parameters.InputBufferLength, irp->UserBuffer, parameters.OutputBufferLength, 0};
  const HandlerEntry* handlers = Handlers();
  // The count comes from kHandlers' size, but the entries are read through the hidden pointer.
  for (ULONG i = 0; i < sizeof(kHandlers) / sizeof(kHandlers[0]); ++i) {
    if (handlers[i].code == parameters.IoControlCode) {
      const NTSTATUS status = handlers[i].handler(b);
      return Complete(irp, status, NT_SUCCESS(status) ? b.information : 0);
    }
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) {
  const auto& parameters = stack->Parameters.DeviceIoControl;
  // Only kEcho is served. Being buffered, its input and output share SystemBuffer, so the reversal
  // happens in place.
  if (parameters.IoControlCode != fktest::kEcho) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const ULONG length = parameters.InputBufferLength;
  if (parameters.OutputBufferLength < length) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // For example, with length 5 "abcde": i runs 0 and 1, swapping (0,4) and (1,3), and the middle
  // byte stays, giving "edcba". Length 0 or 1 leaves the buffer as it is.
  for (ULONG i = 0; i < length / 2; ++i) {
    const UCHAR swap = buffer[i];
    buffer[i] = buffer[length - 1 - i];
    buffer[length - 1 - i] = swap;
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

// The unload routine is taken away while a handle is open, under the mutex so that a racing
// first create and last cleanup cannot lose it.
NTSTATUS Create(PDRIVER_OBJECT driver, PIRP irp, PIO_STACK_LOCATION stack) {
  if (stack->FileObject == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  // Allocated before the count is touched, so an allocation failure completes without counting a
  // handle.
  PVOID context = AllocateZeroed(16, fktest::kFileTag, nullptr);
  if (context == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  ExAcquireFastMutex(&g_mutex);
  // Only the 0-to-1 transition saves and clears the unload routine, and only when the service does
  // not keep it.
  if (InterlockedIncrement(&g_openCount) == 1 && !g_keepUnload) {
    g_savedUnload = driver->DriverUnload;
    driver->DriverUnload = nullptr;
  }
  ExReleaseFastMutex(&g_mutex);
  stack->FileObject->FsContext = context;
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Cleanup(PDRIVER_OBJECT driver, PIRP irp) {
  ExAcquireFastMutex(&g_mutex);
  // Only the 1-to-0 transition restores the saved routine.
  if (InterlockedDecrement(&g_openCount) == 0 && !g_keepUnload) driver->DriverUnload = g_savedUnload;
  ExReleaseFastMutex(&g_mutex);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Close(PIRP irp, PIO_STACK_LOCATION stack) {
  if (stack->FileObject == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  // The context is freed and FsContext is cleared, so a second close on the same file object frees
  // nothing.
  if (stack->FileObject->FsContext != nullptr) ExFreePoolWithTag(stack->FileObject->FsContext, fktest::kFileTag);
  stack->FileObject->FsContext = nullptr;
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // DriverEntry routes every major function here; anything other than these five completes with
  // STATUS_INVALID_DEVICE_REQUEST.
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Create(device->DriverObject, irp, stack);
    case IRP_MJ_CLEANUP: return Cleanup(device->DriverObject, irp);
    case IRP_MJ_CLOSE: return Close(irp, stack);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return InternalDeviceControl(irp, stack);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(irp, stack);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

VOID Unload(PDRIVER_OBJECT) {
  // Both pointers are nulled after release, so a second call does nothing.
  if (g_device != nullptr) IoDeleteDevice(g_device);
  g_device = nullptr;
  if (g_state != nullptr) ExFreePoolWithTag(g_state, fktest::kStateTag);
  g_state = nullptr;
}

bool Equal(const UNICODE_STRING& a, const wchar_t* b) {
  UNICODE_STRING other;
  RtlInitUnicodeString(&other, b);
  // TRUE makes the comparison case-insensitive, so service names match regardless of case.
  return RtlEqualUnicodeString(&a, &other, TRUE);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
#ifdef FKTEST_ABSENT_IMPORT
  FerroKernTestAbsentRoutine();
#endif
  // A non-null g_state means an earlier entry already allocated state, including the
  // failing-service path, which keeps it.
  if (g_state != nullptr) return STATUS_UNSUCCESSFUL;  // entered once already
  // The registry path must be non-empty UTF-16 (even byte length) that fits its own maximum.
  if (driverObject == nullptr || registryPath == nullptr || registryPath->Buffer == nullptr ||
      registryPath->Length == 0 || registryPath->Length % 2 != 0 || registryPath->Length > registryPath->MaximumLength) {
    return STATUS_INVALID_PARAMETER;
  }
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const KIRQL entryIrql = KeGetCurrentIrql();

  RTL_OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  // If RtlGetVersion fails, major version 5 is assumed, which keeps NonPagedPool.
  if (!NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version)))) version.dwMajorVersion = 5;
  // For example, 6.1 stays NonPagedPool, while 6.2 and 10.0 get NonPagedPoolNx.
  if (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)) {
    g_nonPagedPool = NonPagedPoolNx;
  }
  UNICODE_STRING routine;
  RtlInitUnicodeString(&routine, L"NtQuerySystemInformation");
  NTSTATUS zeroingStatus = STATUS_NOT_FOUND;
  UCHAR zeroing = 0;
  // If the routine is absent, zeroingStatus stays STATUS_NOT_FOUND and g_poolZeroing stays false.
  if (auto query = reinterpret_cast<QuerySystemInformation>(MmGetSystemRoutineAddress(&routine))) {
    zeroingStatus = query(kSystemPoolZeroingInformation, &zeroing, 1, nullptr);
    g_poolZeroing = NT_SUCCESS(zeroingStatus) && zeroing != 0;
  }

  bool arrivedZeroed = false;
  // Allocated after the pool type and zeroing flag are settled, because AllocateZeroed reads both.
  g_state = static_cast<DriverState*>(AllocateZeroed(sizeof(DriverState), fktest::kStateTag, &arrivedZeroed));
  if (g_state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fktest::Query& q = g_state->query;
  q.entrySystemTime = now.QuadPart;
  q.majorVersion = version.dwMajorVersion;
  q.minorVersion = version.dwMinorVersion;
  q.buildNumber = version.dwBuildNumber;
  q.zeroingStatus = zeroingStatus;
  q.zeroingReported = zeroing;
  q.entryIrql = entryIrql;
  q.stateArrivedZeroed = arrivedZeroed;
  q.nonPagedPoolType = g_nonPagedPool;
  q.stateBlock = reinterpret_cast<ULONG64>(g_state);
  q.initRoutine = reinterpret_cast<ULONG64>(&GsDriverEntry);
  q.registryPathLength = registryPath->Length;

  // The service name is the last component of the registry path; the device is named after it.
  USHORT start = registryPath->Length / sizeof(WCHAR);
  while (start > 0 && registryPath->Buffer[start - 1] != L'\\') --start;
  // The service name is everything after the last backslash. For example, "\A\fk" (Length 10)
  // gives start 3 and a service of 4 bytes. A path with no backslash is used whole.
  UNICODE_STRING service;
  service.Buffer = registryPath->Buffer + start;
  service.Length = service.MaximumLength = static_cast<USHORT>(registryPath->Length - start * sizeof(WCHAR));
  UNICODE_STRING deviceName;
  deviceName.Buffer = g_deviceName;
  deviceName.Length = 0;
  deviceName.MaximumLength = sizeof(g_deviceName);
  // The name is built in g_deviceName; an overflow on either append returns before any device
  // exists.
  NTSTATUS status = RtlAppendUnicodeToString(&deviceName, L"\\Device\\");
  if (NT_SUCCESS(status)) status = RtlAppendUnicodeStringToString(&deviceName, &service);
  if (!NT_SUCCESS(status)) return status;

  // The mutex must be ready before Dispatch is installed and the device created, since Create and
  // Cleanup take it.
  ExInitializeFastMutex(&g_mutex);
  // Every major function points at Dispatch, which sorts them out.
  for (PDRIVER_DISPATCH& dispatch : driverObject->MajorFunction) dispatch = &Dispatch;
  driverObject->DriverUnload = &Unload;
  status = IoCreateDevice(driverObject, 0, &deviceName, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &g_device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(g_state, fktest::kStateTag);
    g_state = nullptr;
    return status;
  }
  // A failing entry point that leaves its device and its pool block behind.
  if (Equal(service, fktest::kFailingService)) return fktest::kFailingStatus;
  // Must be set before the device is marked ready, since Create reads it on the first open.
  g_keepUnload = Equal(service, fktest::kKeepUnloadService);
  if (Equal(service, fktest::kTablesService)) {
    // The tables are filled before g_tables is set, so a table request never sees empty tables.
    FktFillTables();
    g_tables = true;
  }
  // Cleared last: by then every flag and table a request reads is in place.
  g_device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
