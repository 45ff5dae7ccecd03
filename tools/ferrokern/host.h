// What the emulated kernel takes from the process it runs in (implemented over the Win32 API in
// host.cpp). Plain types only: the kernel side includes the ddk headers, which cannot share a
// translation unit with windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ferrokern::host {

uint64_t SystemTime();     // 100 ns units since 1601-01-01 UTC
uint64_t InterruptTime();  // 100 ns units since the machine started
uint64_t TickCount();      // milliseconds since the machine started
uint32_t ProcessorCount();
void YieldProcessor();
void Sleep(uint32_t milliseconds);
uint32_t ProcessId();
uint32_t ThreadId();
// Calendar fields of a system time: year, month, day, hour, minute, second, milliseconds,
// weekday (TIME_FIELDS order); false for a time or fields out of range.
bool TimeToFields(uint64_t time, uint16_t fields[8]);
bool FieldsToTime(const uint16_t fields[8], uint64_t& time);
// The process's own unwinder, for drivers whose exception handlers walk their frames.
void* VirtualUnwind(uint32_t handlerType, uint64_t imageBase, uint64_t controlPc, void* functionEntry, void* context,
                    void** handlerData, uint64_t* establisherFrame, void* contextPointers);

// A whole file as a read-only view, unmapped when it goes: a driver's file is mapped, not read
// into fresh memory (whose first touch of every page costs a fault), as the system loader does.
class FileView {
 public:
  explicit FileView(const std::wstring& path);
  ~FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  // False when the file cannot be opened or mapped; an empty file is an empty view.
  bool ok() const { return ok_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  bool ok_ = false;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
// The process's module that holds an address and the offset in it ("msvcrt.dll+0x1f0"), or empty.
std::string ModulePlace(uint64_t address);

enum class Protection { NoAccess, ReadOnly, ReadWrite, ExecuteRead, ExecuteReadWrite };
// Committed read-write memory at address (0: anywhere; highest free range when topDown), or null.
void* Allocate(uint64_t address, size_t size, bool topDown);
void Free(void* address);
bool Protect(void* address, size_t size, Protection protection);
bool Decommit(void* address, size_t size);
bool AddFunctionTable(void* table, uint32_t count, uint64_t base);
void DeleteFunctionTable(void* table);

// A fault the handler does not serve. stackOverflow: the access hit the guard page below the
// kernel stack of this thread's call into a driver.
struct Fault {
  uint32_t code = 0;
  uint64_t instruction = 0;
  uint64_t address = 0;
  bool write = false;
  bool stackOverflow = false;
  uint64_t caller = 0;  // for an execute fault: the return address its call pushed, if readable
};

// The service of kernel-only reads, entered ahead of the process's exception dispatch where it
// can be (host.cpp), and a vectored exception handler. The kernel fills the shared user data
// page on every read served, and hears of every other fault; when it answers true (a bug
// check) and the fault came during a call into a driver, the call is abandoned.
using FillSharedPage = void (*)(uint8_t* page);
using FaultObserver = bool (*)(const Fault& fault);
void InstallProcessor(FillSharedPage fill, FaultObserver observer);

// A call into driver code on a kernel stack of its own: `stackBytes` (whole pages) with a
// guard page below, painted before the call so that the deepest byte written tells the stack
// used. With checkExtendedState, the wide register state the kernel does not save for a driver
// (the upper halves of YMM0-15, ZMM0-15 above them, ZMM16-31 and k0-k7, as far as the
// processor has them) is filled with a pattern before the call and compared after it.
struct KernelCall {
  size_t stackBytes = 0;
  bool checkExtendedState = true;
  // Results.
  bool returned = false;       // false: the call was abandoned (a bug check)
  uint32_t deepest = 0;        // bytes of the stack used, counted from its top
  std::string changedState;    // the registers that differ after the call ("ymm3.hi, k2"), or empty
};
// Runs call(argument) on a kernel stack. On a thread already inside such a call, the call runs
// on the stack it is on (as a nested call does in a real kernel) and is not measured apart.
void RunOnKernelStack(KernelCall& call, void (*function)(void*), void* argument);
bool InsideKernelCall();
// Thunks through which driver code calls the kernel's routines: each keeps the wide register
// state across its routine (as a real kernel's routines leave it alone), whatever the host
// does underneath. thunks[i] calls routines[i].
void MakeRoutineThunks(std::span<const void* const> routines, std::span<const void*> thunks);
// Who called a kernel routine, from the routine's own return address: through a thunk, the
// driver code that called the thunk.
const void* RoutineCaller(const void* returnAddress);
// From code running inside a call into a driver: abandon it; RunOnKernelStack returns with
// returned false. Only for a bug check, which ends whatever the driver was doing.
[[noreturn]] void AbandonKernelCall();
// What the extended state check covers on this processor: "ymm", "zmm" or "" (no AVX).
const char* ExtendedStateChecked();
uint8_t& Irql();  // this thread's interrupt level, as CR8 reads it

// The control-flow-guard routines the loader writes into a driver: a check that lets every
// target pass and a dispatch that jumps to rax; each counts its calls.
const void* GuardCheckRoutine();
const void* GuardDispatchRoutine();
uint64_t GuardChecks();
uint64_t GuardDispatches();

}  // namespace ferrokern::host
