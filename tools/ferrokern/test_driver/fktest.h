// The test driver's requests and records, shared by the driver and the tests that drive it.
// Plain types only: the driver includes the ddk headers, the tests do not.
#pragma once

#include <cstdint>

namespace fktest {

constexpr uint32_t ControlCode(uint32_t function, uint32_t method) {
  return (0x22u << 16) | (function << 2) | method;  // FILE_DEVICE_UNKNOWN, any access
}
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodNeither = 3;

// Internal device-control requests, from kernel mode only (user mode: STATUS_ACCESS_DENIED).
constexpr uint32_t kQuery = ControlCode(0x801, kMethodNeither);        // out: Query
constexpr uint32_t kAllocate = ControlCode(0x802, kMethodNeither);     // in: Allocation, out: Allocated
constexpr uint32_t kFree = ControlCode(0x803, kMethodNeither);         // in: Release
constexpr uint32_t kReadShared = ControlCode(0x804, kMethodNeither);   // in: uint32_t offset, out: SharedRead
constexpr uint32_t kIrql = ControlCode(0x805, kMethodNeither);         // out: IrqlTrace
constexpr uint32_t kMutex = ControlCode(0x806, kMethodNeither);        // out: uint8_t IRQL while held
constexpr uint32_t kGuard = ControlCode(0x807, kMethodNeither);        // out: uint32_t from the target
constexpr uint32_t kMisbehave = ControlCode(0x808, kMethodNeither);    // in: uint32_t Misbehaviour
constexpr uint32_t kUseStack = ControlCode(0x809, kMethodNeither);    // in: uint32_t bytes of stack to use
constexpr uint32_t kWideState = ControlCode(0x80A, kMethodNeither);   // in: uint32_t WideRegister to change
constexpr uint32_t kWriteReadOnly = ControlCode(0x80B, kMethodNeither);  // writes into its read-only data
// in: uint32_t bytes copied into a 16-byte buffer on the stack of a function with the stack protector
constexpr uint32_t kOverrunStack = ControlCode(0x80C, kMethodNeither);

// The service name under which the driver keeps its unload routine while handles are open,
// leaving it to the I/O manager to defer an unload.
constexpr wchar_t kKeepUnloadService[] = L"fktest_keep";

// The service name under which the driver answers the module's two table requests
// (tools/ferrokern/table_requests.h).
constexpr wchar_t kTablesService[] = L"fktest_tables";

// An ordinary device-control request: the input, reversed, comes back through the system buffer.
constexpr uint32_t kEcho = ControlCode(0x810, kMethodBuffered);

// What the guard target answers when called through the loader-written dispatch pointer.
constexpr uint32_t kGuardTargetAnswer = 0x5A17C0DE;

// The service name whose entry point fails after creating its device and allocating its state,
// leaving both behind: the kernel must report them.
constexpr wchar_t kFailingService[] = L"fktest_fail";
constexpr int32_t kFailingStatus = static_cast<int32_t>(0xC0000272);  // STATUS_NO_MATCH

// Tags, as the allocation passes them (bytes in memory in the name).
constexpr uint32_t kStateTag = 0x74734B46;  // "FKst"
constexpr uint32_t kFileTag = 0x6F664B46;   // "FKfo"

struct Query {
  uint64_t entrySystemTime;  // KeQuerySystemTime in the entry point
  uint64_t systemTime;       // KeQuerySystemTime now
  uint32_t majorVersion;     // RtlGetVersion in the entry point
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t sharedMajorVersion;  // SharedUserData->NtMajorVersion now
  int32_t zeroingStatus;        // NtQuerySystemInformation(227) in the entry point
  uint8_t zeroingReported;
  uint8_t entryIrql;
  uint8_t stateArrivedZeroed;   // the state block held zeros before the driver cleared it
  uint8_t reserved;
  uint32_t nonPagedPoolType;    // what the driver allocates from: by version, as the module does
  int32_t openCount;
  uint64_t stateBlock;
  uint64_t initRoutine;  // the entry stub, in INIT
  uint64_t cookie;       // the security cookie and its complement, as the stub left them
  uint64_t cookieComplement;
  uint64_t guardCheck;   // the control-flow-guard pointers as the loader left them
  uint64_t guardDispatch;
  uint64_t queryFromTable;  // this request's handler as read from the table of absolute addresses
  uint64_t queryAddress;    // and as the code computes it: equal when the loader relocated the table
  uint32_t registryPathLength;
  uint32_t reserved2;
};

struct Allocation {
  uint32_t type;
  uint32_t tag;
  uint64_t size;
};

struct Allocated {
  uint64_t address;
  uint8_t arrivedZeroed;  // every byte of the block was 0 when it came
  uint8_t firstByte;
};

struct Release {
  uint64_t address;
  uint32_t tag;
};

// Reads of the shared user data page, each in one instruction form the kernel must serve.
struct SharedRead {
  uint64_t systemTimeAbsolute;  // mov rax, [0xFFFFF78000000014]
  uint32_t majorAbsolute;       // mov eax, [0xFFFFF7800000026C]
  uint32_t reserved;
  uint64_t quad;                // mov r64, [reg] at the requested offset
  uint32_t dword;               // mov r32, [reg]
  uint16_t word;                // movzx r32, word [reg]
  uint8_t byte;                 // movzx r32, byte [reg]
  uint8_t reserved2;
};

struct IrqlTrace {
  uint8_t before;  // KeGetCurrentIrql (mov from cr8)
  uint8_t raised;  // after KeRaiseIrql to DISPATCH_LEVEL (mov to cr8)
  uint8_t after;   // after KeLowerIrql
};

// What kWideState changes without saving it: the wide register state a kernel does not save.
enum WideRegister : uint32_t {
  kYmmUpperHalf = 1,  // the upper half of YMM1
  kZmm20 = 2,
  kOpmask3 = 3,
};

enum Misbehaviour : uint32_t {
  kReturnWithoutCompleting = 1,
  kCompleteTwice = 2,
  kReturnOtherStatus = 3,
  kFreeUnknownAddress = 4,
};

}  // namespace fktest
