// The process side of the emulated kernel: time, memory, files, and the vectored exception
// handler that serves what only a real kernel has.
//
// A driver reads the shared user data page at 0xFFFFF78000000000 (KeQuerySystemTime compiles
// to `movabs rax, [0xFFFFF78000000014]`) and the interrupt level in CR8 (KeGetCurrentIrql,
// KeRaiseIrql, KeLowerIrql are inline). In user mode the first is an access violation and the
// second a privileged instruction. The handler decodes the faulting instruction, performs it
// against the kernel's own copy of the page or this thread's interrupt level, and resumes after
// it; the driver image stays as it ships. Served forms: mov eax/rax, [moffs64] (A1);
// mov r16/r32/r64, [mem] (8B); movzx r, byte/word [mem] (0F B6, 0F B7); mov r64, cr8 and
// mov cr8, r64 (0F 20, 0F 22). Anything else faults as it would.
#include <windows.h>

#include <cstddef>
#include <algorithm>
#include <cstring>

#include "tools/ferrokern/host.h"

extern "C" {
// Counted by the guard routines below (lock inc keeps them exact across threads).
uint64_t ferrokern_guard_checks = 0;
uint64_t ferrokern_guard_dispatches = 0;
void ferrokern_guard_check();
void ferrokern_guard_dispatch();
}

// The check receives the call target in rcx and must keep every argument register; the dispatch
// receives it in rax and makes the call itself, so it may only jump.
asm(R"(
    .text
    .p2align 4
    .globl ferrokern_guard_check
ferrokern_guard_check:
    lock incq ferrokern_guard_checks(%rip)
    ret
    .p2align 4
    .globl ferrokern_guard_dispatch
ferrokern_guard_dispatch:
    lock incq ferrokern_guard_dispatches(%rip)
    jmp *%rax
)");

namespace ferrokern::host {
namespace {

constexpr uint64_t kSharedUserData = 0xFFFFF78000000000ULL;
constexpr size_t kPageSize = 4096;

// Each thread reads its own copy, refreshed for every read: no reader sees another's half-written time.
thread_local uint8_t t_sharedPage[kPageSize];
FillSharedPage g_fill = nullptr;
FaultObserver g_observer = nullptr;
thread_local uint8_t t_irql = 0;

// General register n (the encoding's order: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15).
DWORD64& Register(CONTEXT* context, unsigned n) { return (&context->Rax)[n]; }
static_assert(offsetof(CONTEXT, R15) - offsetof(CONTEXT, Rax) == 15 * sizeof(DWORD64));

// One decoded instruction of the forms served.
struct Instruction {
  enum Kind { Load, LoadZeroExtend, ReadCr8, WriteCr8 } kind;
  unsigned length = 0;
  unsigned reg = 0;       // destination (loads, cr8 reads) or source (cr8 writes) register
  unsigned width = 0;     // bytes read from memory
  unsigned destWidth = 0; // bytes written to the register (loads)
  bool absolute = false;  // the address is in the instruction (A1)
  uint64_t address = 0;
};

// Length of a ModRM memory operand after the ModRM byte (SIB and displacement).
unsigned OperandTail(const uint8_t* modrm) {
  const unsigned mod = modrm[0] >> 6, rm = modrm[0] & 7;
  unsigned length = 0;
  unsigned base = rm;
  if (mod != 3 && rm == 4) {
    ++length;  // SIB
    base = modrm[1] & 7;
  }
  if (mod == 1) length += 1;
  else if (mod == 2) length += 4;
  else if (mod == 0 && (rm == 5 || (rm == 4 && base == 5))) length += 4;
  return length;
}

bool Decode(const uint8_t* code, Instruction& out) {
  unsigned at = 0;
  bool operandSize16 = false;
  if (code[at] == 0x66) {
    operandSize16 = true;
    ++at;
  }
  unsigned rex = 0;
  if ((code[at] & 0xF0) == 0x40) rex = code[at++];
  const bool w = rex & 8, r = rex & 4, b = rex & 1;
  const unsigned width = w ? 8 : (operandSize16 ? 2 : 4);
  const uint8_t op = code[at++];
  if (op == 0xA1) {
    out.kind = Instruction::Load;
    out.reg = 0;
    out.width = out.destWidth = width;
    out.absolute = true;
    std::memcpy(&out.address, code + at, 8);
    out.length = at + 8;
    return true;
  }
  if (op == 0x8B && (code[at] >> 6) != 3) {
    out.kind = Instruction::Load;
    out.reg = ((code[at] >> 3) & 7) | (r ? 8 : 0);
    out.width = out.destWidth = width;
    out.length = at + 1 + OperandTail(code + at);
    return true;
  }
  if (op != 0x0F) return false;
  const uint8_t op2 = code[at++];
  if ((op2 == 0xB6 || op2 == 0xB7) && (code[at] >> 6) != 3) {
    out.kind = Instruction::LoadZeroExtend;
    out.reg = ((code[at] >> 3) & 7) | (r ? 8 : 0);
    out.width = op2 == 0xB6 ? 1 : 2;
    out.destWidth = w ? 8 : 4;
    out.length = at + 1 + OperandTail(code + at);
    return true;
  }
  if (op2 == 0x20 || op2 == 0x22) {
    const unsigned control = ((code[at] >> 3) & 7) | (r ? 8 : 0);
    if (control != 8) return false;
    out.kind = op2 == 0x20 ? Instruction::ReadCr8 : Instruction::WriteCr8;
    out.reg = (code[at] & 7) | (b ? 8 : 0);
    out.length = at + 1;
    return true;
  }
  return false;
}

void WriteRegister(CONTEXT* context, unsigned reg, unsigned destWidth, uint64_t value) {
  DWORD64& target = Register(context, reg);
  if (destWidth == 2) target = (target & ~0xFFFFULL) | (value & 0xFFFF);
  else if (destWidth == 4) target = value & 0xFFFFFFFFULL;  // 32-bit writes clear the upper half
  else target = value;
}

LONG CALLBACK ServeKernelOnly(EXCEPTION_POINTERS* pointers) {
  EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  CONTEXT* context = pointers->ContextRecord;
  const DWORD code = record->ExceptionCode;
  if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_PRIV_INSTRUCTION) {
    Instruction instruction{};
    const auto* ip = reinterpret_cast<const uint8_t*>(context->Rip);
    if (Decode(ip, instruction)) {
      if (instruction.kind == Instruction::ReadCr8) {
        Register(context, instruction.reg) = t_irql;
        context->Rip += instruction.length;
        return EXCEPTION_CONTINUE_EXECUTION;
      }
      if (instruction.kind == Instruction::WriteCr8) {
        t_irql = static_cast<uint8_t>(Register(context, instruction.reg) & 0xF);
        context->Rip += instruction.length;
        return EXCEPTION_CONTINUE_EXECUTION;
      }
      uint64_t address = instruction.address;
      if (!instruction.absolute && code == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
          record->ExceptionInformation[0] == 0) {
        address = record->ExceptionInformation[1];
      }
      if (address >= kSharedUserData && address - kSharedUserData <= kPageSize - instruction.width) {
        if (g_fill != nullptr) g_fill(t_sharedPage);
        uint64_t value = 0;
        std::memcpy(&value, t_sharedPage + (address - kSharedUserData), instruction.width);
        WriteRegister(context, instruction.reg, instruction.destWidth, value);
        context->Rip += instruction.length;
        return EXCEPTION_CONTINUE_EXECUTION;
      }
    }
  }
  // Faults the kernel does not serve go on to whoever handles them; the kernel notes those in
  // driver code first. Informational and warning codes (debug output, C++ throws) are not faults.
  if ((code & 0xC0000000u) == 0xC0000000u && g_observer != nullptr) {
    const uint64_t address = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
    g_observer(code, context->Rip, address);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

uint64_t SystemTime() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

uint64_t InterruptTime() {
  ULONGLONG time = 0;
  QueryUnbiasedInterruptTime(&time);
  return time;
}

uint64_t TickCount() { return GetTickCount64(); }

uint32_t ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

void YieldProcessor() { SwitchToThread(); }

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }
uint32_t ProcessId() { return GetCurrentProcessId(); }
uint32_t ThreadId() { return GetCurrentThreadId(); }

bool TimeToFields(uint64_t time, uint16_t fields[8]) {
  const FILETIME file{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  SYSTEMTIME s;
  if (!FileTimeToSystemTime(&file, &s)) return false;
  const uint16_t values[8] = {s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds, s.wDayOfWeek};
  std::copy(values, values + 8, fields);
  return true;
}

bool FieldsToTime(const uint16_t fields[8], uint64_t& time) {
  const SYSTEMTIME s{fields[0], fields[1], fields[7], fields[2], fields[3], fields[4], fields[5], fields[6]};
  FILETIME file;
  if (!SystemTimeToFileTime(&s, &file)) return false;
  time = (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  return true;
}

void* VirtualUnwind(uint32_t handlerType, uint64_t imageBase, uint64_t controlPc, void* functionEntry, void* context,
                    void** handlerData, uint64_t* establisherFrame, void* contextPointers) {
  return reinterpret_cast<void*>(RtlVirtualUnwind(
      handlerType, imageBase, controlPc, static_cast<PRUNTIME_FUNCTION>(functionEntry), static_cast<PCONTEXT>(context),
      handlerData, reinterpret_cast<PDWORD64>(establisherFrame),
      static_cast<PKNONVOLATILE_CONTEXT_POINTERS>(contextPointers)));
}

bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1LL << 30);
  if (ok) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
      ok = ReadFile(file, bytes.data() + done, want, &got, nullptr) && got > 0;
      done += got;
    }
  }
  CloseHandle(file);
  return ok;
}

void* Allocate(uint64_t address, size_t size, bool topDown) {
  const DWORD type = MEM_RESERVE | MEM_COMMIT | (topDown ? MEM_TOP_DOWN : 0);
  return VirtualAlloc(reinterpret_cast<void*>(address), size, type, PAGE_READWRITE);
}

void Free(void* address) {
  if (address != nullptr) VirtualFree(address, 0, MEM_RELEASE);
}

bool Protect(void* address, size_t size, Protection protection) {
  static constexpr DWORD kFlags[] = {PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE, PAGE_EXECUTE_READ,
                                     PAGE_EXECUTE_READWRITE};
  DWORD old = 0;
  return VirtualProtect(address, size, kFlags[static_cast<int>(protection)], &old) != 0;
}

bool Decommit(void* address, size_t size) { return VirtualFree(address, size, MEM_DECOMMIT) != 0; }

bool AddFunctionTable(void* table, uint32_t count, uint64_t base) {
  return RtlAddFunctionTable(static_cast<PRUNTIME_FUNCTION>(table), count, base) != 0;
}

void DeleteFunctionTable(void* table) { RtlDeleteFunctionTable(static_cast<PRUNTIME_FUNCTION>(table)); }

void InstallProcessor(FillSharedPage fill, FaultObserver observer) {
  g_fill = fill;
  g_observer = observer;
  static const PVOID handler = AddVectoredExceptionHandler(1, ServeKernelOnly);
  (void)handler;
}

uint8_t& Irql() { return t_irql; }

const void* GuardCheckRoutine() { return reinterpret_cast<const void*>(&ferrokern_guard_check); }
const void* GuardDispatchRoutine() { return reinterpret_cast<const void*>(&ferrokern_guard_dispatch); }
uint64_t GuardChecks() { return __atomic_load_n(&ferrokern_guard_checks, __ATOMIC_RELAXED); }
uint64_t GuardDispatches() { return __atomic_load_n(&ferrokern_guard_dispatches, __ATOMIC_RELAXED); }

}  // namespace ferrokern::host
