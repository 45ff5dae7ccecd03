// The process side of the emulated kernel: time, memory, files, and the service of the faults
// that stand for what only a real kernel has.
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

#include <intrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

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

// A call into driver code on a kernel stack (RunOnKernelStack). The frame's layout is fixed for
// the assembly: the host stack pointer to come back to, what the extended state check covers,
// then the state loaded before the call and the state found after it, each ZMM0-31 (64 bytes
// apiece, YMM in the low 32 when only AVX is there) followed by k0-k7.
namespace ferrokern::host {
namespace {
constexpr size_t kStateBytes = 32 * 64 + 8 * 8;
struct alignas(64) CallFrame {
  uint64_t savedRsp;
  uint32_t mode;  // 0: no check, 1: YMM0-15, 2: ZMM0-31 and k0-k7
  uint8_t unused[52];
  uint8_t before[kStateBytes];
  uint8_t after[kStateBytes];
  alignas(64) uint8_t routineState[4096];  // XSAVE area of a kernel routine's thunk
};
static_assert(offsetof(CallFrame, mode) == 8 && offsetof(CallFrame, before) == 64 &&
              offsetof(CallFrame, after) == 64 + kStateBytes);
}  // namespace
}  // namespace ferrokern::host

extern "C" {
// Entering a kernel routine called from driver code at returnAddress: the XSAVE area for it on
// this thread, or null (not inside a call into a driver, or no AVX).
uint8_t* ferrokern_routine_enter(uint64_t returnAddress);
void ferrokern_routine_thunk();
void ferrokern_routine_thunk_return();  // where routines called through the thunk return to
// Returns 1 when the call returned, 0 when it was abandoned (ferrokern_abandon_call).
int ferrokern_kernel_call(void* stackTop, void (*function)(void*), void* argument, ferrokern::host::CallFrame* frame);
void ferrokern_kernel_call_abandoned();
[[noreturn]] void ferrokern_abandon_call(uint64_t savedRsp);
}

// The host's callee-saved registers (rbx, rbp, rsi, rdi, r12-r15, xmm6-15) are kept on the host
// stack, whose pointer the frame holds, so that an abandoned call comes back through the same
// epilogue. The state is loaded right before the call and stored right after it, with nothing
// in between that could touch it.
asm(R"(
    .text
    .p2align 4
    .globl ferrokern_kernel_call
ferrokern_kernel_call:
    push %rbp
    push %rbx
    push %rsi
    push %rdi
    push %r12
    push %r13
    push %r14
    push %r15
    sub $168, %rsp
    .irp i,6,7,8,9,10,11,12,13,14,15
    movdqu %xmm\i, (\i-6)*16(%rsp)
    .endr
    mov %r9, %rbx
    mov %rsp, (%rbx)
    mov %rdx, %r12
    mov %r8, %r13
    mov %rcx, %rsp
    sub $32, %rsp
    mov 8(%rbx), %eax
    cmp $2, %eax
    je 2f
    cmp $1, %eax
    jne 3f
    .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovdqu 64+\i*64(%rbx), %ymm\i
    .endr
    jmp 3f
2:
    .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovdqu64 64+\i*64(%rbx), %zmm\i
    .endr
    .irp i,0,1,2,3,4,5,6,7
    kmovq 64+2048+\i*8(%rbx), %k\i
    .endr
3:
    mov %r13, %rcx
    call *%r12
    mov 8(%rbx), %eax
    cmp $2, %eax
    je 4f
    cmp $1, %eax
    jne 5f
    .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovdqu %ymm\i, 64+2112+\i*64(%rbx)
    .endr
    vzeroupper
    jmp 5f
4:
    .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovdqu64 %zmm\i, 64+2112+\i*64(%rbx)
    .endr
    .irp i,0,1,2,3,4,5,6,7
    kmovq %k\i, 64+2112+2048+\i*8(%rbx)
    .endr
    vzeroupper
5:
    mov (%rbx), %rsp
    mov $1, %eax
    jmp 6f
    .p2align 4
    .globl ferrokern_kernel_call_abandoned
ferrokern_kernel_call_abandoned:
    xor %eax, %eax
6:
    .irp i,6,7,8,9,10,11,12,13,14,15
    movdqu (\i-6)*16(%rsp), %xmm\i
    .endr
    add $168, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rdi
    pop %rsi
    pop %rbx
    pop %rbp
    ret
    .p2align 4
    .globl ferrokern_abandon_call
ferrokern_abandon_call:
    mov %rcx, %rsp
    jmp ferrokern_kernel_call_abandoned

    # A kernel routine called from driver code, with the routine in rax: the wide register
    # state (YMM upper halves, opmasks, ZMM) is saved before and restored after it, since what
    # the routine reaches in the host (system calls, the host's C library) may use it. The
    # arguments are passed on as they came, eight stack arguments included.
    .p2align 4
    .globl ferrokern_routine_thunk
ferrokern_routine_thunk:
    push %rbp
    mov %rsp, %rbp
    push %rbx
    push %r12
    sub $128, %rsp
    mov %rax, %rbx
    mov %rcx, 96(%rsp)
    mov %rdx, 104(%rsp)
    mov %r8, 112(%rsp)
    mov %r9, 120(%rsp)
    mov 8(%rbp), %rcx
    call ferrokern_routine_enter
    mov %rax, %r12
    test %rax, %rax
    jz 1f
    mov $0xE4, %eax
    xor %edx, %edx
    xsave64 (%r12)
1:
    .irp i,0,1,2,3,4,5,6,7
    mov 48+\i*8(%rbp), %r10
    mov %r10, 32+\i*8(%rsp)
    .endr
    mov 96(%rsp), %rcx
    mov 104(%rsp), %rdx
    mov 112(%rsp), %r8
    mov 120(%rsp), %r9
    call *%rbx
    .globl ferrokern_routine_thunk_return
ferrokern_routine_thunk_return:
    test %r12, %r12
    jz 2f
    mov %rax, %rbx
    mov $0xE4, %eax
    xor %edx, %edx
    xrstor64 (%r12)
    mov %rbx, %rax
2:
    lea -16(%rbp), %rsp
    pop %r12
    pop %rbx
    pop %rbp
    ret
)");

// The kernel's service of a fault, ahead of the process's exception dispatch. A real kernel
// performs a CR8 access or a read of the shared page without any user-mode code running. Here
// the fault reaches user mode through ntdll's KiUserExceptionDispatcher, and Wine's path from
// there to a vectored handler and back takes locks and makes system calls: Wine 8 keeps the
// AVX-512 registers across neither (its CONTEXT reaches YMM), so a contended lock on the way
// changed ZMM16 and up, ZMM0-15's upper halves or the opmasks under the driver, and the extended
// state check blamed the driver. Entered in place of the dispatcher instead, where every
// register is still the interrupted code's: the x87 to AVX-512 state is saved,
// ferrokern_serve_fault performs the instruction on the CONTEXT, and a served fault resumes
// straight from the saved state and the CONTEXT's registers. Anything else goes on to the
// dispatcher as it came.
extern "C" {
uint64_t ferrokern_xsave_bytes = 0;  // the XSAVE area for kDispatchSavedState (0xE7 below)
const uint8_t* ferrokern_dispatcher_rest = nullptr;  // the dispatcher past the replaced instructions
void ferrokern_exception_entry();
int ferrokern_serve_fault(CONTEXT* context, EXCEPTION_RECORD* record);
}

// Entered with rsp at the CONTEXT and the record 0x4f0 above it (Wine's layout, checked against
// the dispatcher's own instructions before the hook goes in).
asm(R"(
    .text
    .p2align 4
    .globl ferrokern_exception_entry
ferrokern_exception_entry:
    push %rbp
    mov %rsp, %rbp
    push %rbx
    push %rax
    push %rcx
    push %rdx
    push %r8
    push %r9
    push %r10
    push %r11
    sub ferrokern_xsave_bytes(%rip), %rsp
    and $-64, %rsp
    mov %rsp, %rbx
    xor %eax, %eax
    .irp i,0,1,2,3,4,5,6,7
    mov %rax, 512+\i*8(%rbx)  # the header XSAVE leaves alone and XRSTOR wants clear
    .endr
    mov $0xE7, %eax
    xor %edx, %edx
    xsave64 (%rbx)
    sub $32, %rsp
    lea 8(%rbp), %rcx
    lea 8+0x4f0(%rbp), %rdx
    call ferrokern_serve_fault
    mov %eax, %r11d
    mov $0xE7, %eax
    xor %edx, %edx
    xrstor64 (%rbx)
    test %r11d, %r11d
    jnz 1f
    lea -64(%rbp), %rsp
    pop %r11
    pop %r10
    pop %r9
    pop %r8
    pop %rdx
    pop %rcx
    pop %rax
    pop %rbx
    pop %rbp
    mov 0x98(%rsp), %rcx
    movw %cs, %ax
    cmpw %ax, 0x38(%rsp)
    jmp *ferrokern_dispatcher_rest(%rip)
1:
    # Resume at the CONTEXT's Rip with its registers: the return address goes just below its
    # Rsp, above the dispatcher's frame.
    lea 8(%rbp), %rsp
    mov 0x98(%rsp), %rax
    sub $8, %rax
    mov 0xf8(%rsp), %rcx
    mov %rcx, (%rax)
    mov %rax, 0x98(%rsp)
    mov 0x44(%rsp), %eax
    push %rax
    popfq
    mov 0x78(%rsp), %rax
    mov 0x80(%rsp), %rcx
    mov 0x88(%rsp), %rdx
    mov 0x90(%rsp), %rbx
    mov 0xa0(%rsp), %rbp
    mov 0xa8(%rsp), %rsi
    mov 0xb0(%rsp), %rdi
    mov 0xb8(%rsp), %r8
    mov 0xc0(%rsp), %r9
    mov 0xc8(%rsp), %r10
    mov 0xd0(%rsp), %r11
    mov 0xd8(%rsp), %r12
    mov 0xe0(%rsp), %r13
    mov 0xe8(%rsp), %r14
    mov 0xf0(%rsp), %r15
    mov 0x98(%rsp), %rsp
    ret
)");
static_assert(offsetof(CONTEXT, EFlags) == 0x44 && offsetof(CONTEXT, Rax) == 0x78 && offsetof(CONTEXT, Rsp) == 0x98 &&
              offsetof(CONTEXT, Rbp) == 0xa0 && offsetof(CONTEXT, R15) == 0xf0 && offsetof(CONTEXT, Rip) == 0xf8 &&
              offsetof(CONTEXT, SegCs) == 0x38);

namespace ferrokern::host {
namespace {

constexpr uint64_t kSharedUserData = 0xFFFFF78000000000ULL;
constexpr size_t kPageSize = 4096;

// Each thread reads its own copy, refreshed for every read: no reader sees another's half-written time.
thread_local uint8_t t_sharedPage[kPageSize];
FillSharedPage g_fill = nullptr;
FaultObserver g_observer = nullptr;
thread_local uint8_t t_irql = 0;

// The kernel stack of a call into a driver: the stack, the guard page below it, and below that
// room for the exception dispatch the process runs when the guard page is hit, so that the
// overflow can be reported rather than end the process. While the call runs, the thread's
// stack limits in its TEB name this region, as a thread's stack limits do on Windows.
constexpr size_t kDispatchRoom = 64 * 1024;
constexpr uint64_t kPaint = 0x57AC4B57AC4B57ACULL;
// TEB offsets (x64): NT_TIB's StackBase and StackLimit, DeallocationStack, GuaranteedStackBytes.
constexpr size_t kTebStackBase = 0x08, kTebStackLimit = 0x10, kTebDeallocationStack = 0x1478,
                 kTebGuaranteedStackBytes = 0x1748;

struct ActiveCall {
  CallFrame* frame = nullptr;
  uint8_t* region = nullptr;  // dispatch room, then the guard page
  uint8_t* bottom = nullptr;  // the stack's lowest byte
};
thread_local ActiveCall* t_call = nullptr;
thread_local uint64_t t_routineCaller = 0;  // the return address of the last routine thunk's call

template <typename T>
T& TebField(size_t offset) {
  uint8_t* teb;
  asm("mov %%gs:0x30, %0" : "=r"(teb));  // NT_TIB.Self
  return *reinterpret_cast<T*>(teb + offset);
}

// 2: AVX-512 (F and BW, for 64-bit opmask moves) enabled by the system; 1: AVX; 0: neither.
uint32_t StateMode() {
  static const uint32_t mode = [] {
    int regs[4];
    __cpuid(regs, 1);
    const bool osxsave = regs[2] & (1 << 27), avx = regs[2] & (1 << 28);
    if (!osxsave || !avx) return 0u;
    uint32_t low, high;
    asm("xgetbv" : "=a"(low), "=d"(high) : "c"(0));  // no -mxsave here: the emulator itself uses no AVX
    const uint64_t xcr0 = (static_cast<uint64_t>(high) << 32) | low;
    if ((xcr0 & 6) != 6) return 0u;
    __cpuidex(regs, 7, 0);
    const bool avx512 = (regs[1] & (1 << 16)) && (regs[1] & (1 << 30)) && (xcr0 & 0xE0) == 0xE0;
    return avx512 ? 2u : 1u;
  }();
  return mode;
}

// The pattern loaded before a call: a different byte in every lane of every register.
void FillState(uint8_t* state) {
  for (size_t i = 0; i < kStateBytes; ++i) state[i] = static_cast<uint8_t>(0xA5 ^ (i * 29) ^ (i >> 6));
}

// The registers whose parts a kernel does not save differ after the call: the upper half of
// YMM0-15 ("ymm1.hi"), bits 256 and up of ZMM0-15 ("zmm1.hi"), all of ZMM16-31, the opmasks.
std::string ChangedState(const CallFrame& frame) {
  std::string changed;
  const auto note = [&](const std::string& name) { changed += (changed.empty() ? "" : ", ") + name; };
  const auto differs = [&](size_t from, size_t length) {
    return std::memcmp(frame.before + from, frame.after + from, length) != 0;
  };
  const bool zmm = frame.mode == 2;
  for (size_t r = 0; r < 16; ++r) {
    if (differs(r * 64 + 16, 16)) note("ymm" + std::to_string(r) + ".hi");
    if (zmm && differs(r * 64 + 32, 32)) note("zmm" + std::to_string(r) + ".hi");
  }
  for (size_t r = 16; zmm && r < 32; ++r) {
    if (differs(r * 64, 64)) note("zmm" + std::to_string(r));
  }
  for (size_t k = 0; zmm && k < 8; ++k) {
    if (differs(2048 + k * 8, 8)) note("k" + std::to_string(k));
  }
  return changed;
}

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

// Whether the page at address is committed and readable. Asked, not tried: a fault here would
// reach the kernel as one of the driver's.
bool PageReadable(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & kReadable) != 0 && (info.Protect & PAGE_GUARD) == 0;
}

// Copies up to 16 bytes of the fetched instruction at rip into bytes (zeros after them) and
// returns how many could be read: the rest of the page it was fetched from, and the next page's
// only if it is readable, since an instruction may end just before an inaccessible page.
size_t InstructionBytes(uint64_t rip, uint8_t (&bytes)[16]) {
  const size_t inPage = std::min<size_t>(sizeof(bytes), kPageSize - (rip & (kPageSize - 1)));
  const auto* at = reinterpret_cast<const uint8_t*>(rip);
  size_t readable = inPage;
  if (inPage < sizeof(bytes) && PageReadable(at + inPage)) readable = sizeof(bytes);
  std::memset(bytes, 0, sizeof(bytes));
  std::memcpy(bytes, at, readable);
  return readable;
}

// Performs the fault's instruction when it is one of the forms served, and moves the context
// past it.
bool Serve(const EXCEPTION_RECORD* record, CONTEXT* context) {
  const DWORD code = record->ExceptionCode;
  // Only an instruction that was fetched is decoded: a call through a null or wild pointer
  // faults on the fetch itself (an execute access at the instruction's address).
  const bool fetched = code == EXCEPTION_PRIV_INSTRUCTION ||
                       (code == EXCEPTION_ACCESS_VIOLATION &&
                        !(record->NumberParameters >= 2 && record->ExceptionInformation[0] == 8));
  uint8_t bytes[16];
  const size_t readable = fetched ? InstructionBytes(context->Rip, bytes) : 0;
  if (readable != 0) {
    Instruction instruction{};
    if (Decode(bytes, instruction) && instruction.length <= readable) {
      if (instruction.kind == Instruction::ReadCr8) {
        Register(context, instruction.reg) = t_irql;
        context->Rip += instruction.length;
        return true;
      }
      if (instruction.kind == Instruction::WriteCr8) {
        t_irql = static_cast<uint8_t>(Register(context, instruction.reg) & 0xF);
        context->Rip += instruction.length;
        return true;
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
        return true;
      }
    }
  }
  return false;
}

LONG CALLBACK ServeKernelOnly(EXCEPTION_POINTERS* pointers) {
  EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  CONTEXT* context = pointers->ContextRecord;
  if (Serve(record, context)) return EXCEPTION_CONTINUE_EXECUTION;
  const DWORD code = record->ExceptionCode;
  // Faults the kernel does not serve go on to whoever handles them; the kernel hears of them
  // first, and a bug check abandons the call into the driver. Informational and warning codes
  // (debug output, C++ throws) are not faults; a guard page hit is one here.
  const bool guardHit = code == STATUS_GUARD_PAGE_VIOLATION || code == EXCEPTION_STACK_OVERFLOW;
  if (((code & 0xC0000000u) == 0xC0000000u || guardHit) && g_observer != nullptr) {
    Fault fault;
    fault.code = code;
    fault.instruction = context->Rip;
    // A call through a bad pointer: the caller is the return address the call pushed.
    if (record->NumberParameters >= 2 && record->ExceptionInformation[0] == 8 &&
        !IsBadReadPtr(reinterpret_cast<const void*>(context->Rsp), 8)) {
      fault.caller = *reinterpret_cast<const uint64_t*>(context->Rsp);
    }
    fault.address = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
    fault.write = record->NumberParameters >= 2 && record->ExceptionInformation[0] == 1;
    ActiveCall* call = t_call;
    fault.stackOverflow = call != nullptr && (code == EXCEPTION_STACK_OVERFLOW ||
                                              (fault.address >= reinterpret_cast<uint64_t>(call->region) &&
                                               fault.address < reinterpret_cast<uint64_t>(call->bottom)));
    if (g_observer(fault) && call != nullptr) {
      context->Rsp = call->frame->savedRsp;
      context->Rip = reinterpret_cast<DWORD64>(&ferrokern_kernel_call_abandoned);
      return EXCEPTION_CONTINUE_EXECUTION;
    }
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

FileView::FileView(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart < (1LL << 30)) {
    if (size.QuadPart == 0) {
      ok_ = true;  // a mapping of nothing cannot be made
    } else if (HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr); mapping != nullptr) {
      data_ = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
      CloseHandle(mapping);
      ok_ = data_ != nullptr;
      if (ok_) size_ = static_cast<size_t>(size.QuadPart);
    }
  }
  CloseHandle(file);
}

FileView::~FileView() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

std::string ModulePlace(uint64_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module)) {
    return "";
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  if (length == 0) return "";
  std::string name(path, length);
  name = name.substr(name.find_last_of("\\/") + 1);
  char offset[24];
  std::snprintf(offset, sizeof(offset), "+0x%llx", static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(module)));
  return name + offset;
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

namespace {

// x87, SSE, AVX, the opmasks, ZMM0-15's upper halves, ZMM16-31: the entry's XSAVE mask.
constexpr uint32_t kDispatchSavedState = 0xE7;

// The XSAVE area (standard form) that kDispatchSavedState needs on this processor.
uint64_t SavedStateBytes() {
  uint64_t bytes = 512 + 64;
  for (int component = 2; component < 8; ++component) {
    if (!(kDispatchSavedState & (1u << component))) continue;
    int regs[4];
    __cpuidex(regs, 0xD, component);
    bytes = std::max<uint64_t>(bytes, static_cast<uint64_t>(regs[1]) + static_cast<uint64_t>(regs[0]));
  }
  return (bytes + 63) & ~63ULL;
}

// Puts ferrokern_exception_entry in place of the dispatcher's first three instructions when the
// dispatcher is the one it was written against (Wine 8's, whose CONTEXT stops at YMM); otherwise
// the vectored handler serves faults alone. The bytes are written once, by the first kernel,
// before any client thread can be inside the dispatcher.
void HookDispatcher() {
  // mov rcx, [rsp+0x98]; mov ax, cs; cmp [rsp+0x38], ax; je; mov rdx, rsp; lea rcx, [rsp+0x4f0]
  static constexpr uint8_t kHead[] = {0x48, 0x8b, 0x8c, 0x24, 0x98, 0x00, 0x00, 0x00, 0x66, 0x8c,
                                      0xc8, 0x66, 0x39, 0x44, 0x24, 0x38, 0x74, 0x14, 0x48, 0x89,
                                      0xe2, 0x48, 0x8d, 0x8c, 0x24, 0xf0, 0x04, 0x00, 0x00};
  constexpr size_t kReplaced = 16;  // the three instructions the entry repeats
  auto* dispatcher = reinterpret_cast<uint8_t*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "KiUserExceptionDispatcher"));
  if (StateMode() == 0 || dispatcher == nullptr || std::memcmp(dispatcher, kHead, sizeof(kHead)) != 0) return;
  ferrokern_xsave_bytes = SavedStateBytes();
  ferrokern_dispatcher_rest = dispatcher + kReplaced;
  uint8_t jump[kReplaced] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip]; the entry's address; int3 int3
  const auto entry = reinterpret_cast<uint64_t>(&ferrokern_exception_entry);
  std::memcpy(jump + 6, &entry, sizeof(entry));
  jump[14] = jump[15] = 0xCC;
  DWORD old = 0;
  if (!VirtualProtect(dispatcher, kReplaced, PAGE_EXECUTE_READWRITE, &old)) return;
  std::memcpy(dispatcher, jump, kReplaced);
  VirtualProtect(dispatcher, kReplaced, old, &old);
  FlushInstructionCache(GetCurrentProcess(), dispatcher, kReplaced);
}

}  // namespace

void InstallProcessor(FillSharedPage fill, FaultObserver observer) {
  g_fill = fill;
  g_observer = observer;
  static const PVOID handler = [] {
    HookDispatcher();
    return AddVectoredExceptionHandler(1, ServeKernelOnly);
  }();
  (void)handler;
}

uint8_t& Irql() { return t_irql; }

void RunOnKernelStack(KernelCall& call, void (*function)(void*), void* argument) {
  if (t_call != nullptr) {
    function(argument);
    call.returned = true;
    return;
  }
  const size_t stackBytes = std::max<size_t>((call.stackBytes + kPageSize - 1) & ~(kPageSize - 1), kPageSize);
  // A page above the stack's top stands for what lies there on Windows (the thread's initial
  // frames): the routine thunks pass on stack arguments from above the caller's frame.
  const size_t regionBytes = kDispatchRoom + kPageSize + stackBytes + kPageSize;
  auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, regionBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (region == nullptr) {
    call.returned = false;
    return;
  }
  uint8_t* const guard = region + kDispatchRoom;
  uint8_t* const bottom = guard + kPageSize;
  uint8_t* const top = bottom + stackBytes;
  DWORD old = 0;
  VirtualProtect(guard, kPageSize, PAGE_READWRITE | PAGE_GUARD, &old);
  std::fill(reinterpret_cast<uint64_t*>(bottom), reinterpret_cast<uint64_t*>(top), kPaint);

  auto frame = std::make_unique<CallFrame>();
  frame->mode = call.checkExtendedState ? StateMode() : 0;
  FillState(frame->before);
  std::memcpy(frame->after, frame->before, kStateBytes);

  // The guard page lies within the guaranteed room at the bottom of the stack the TEB names:
  // touching it is a stack overflow, not a stack that grows.
  void* const saved[4] = {TebField<void*>(kTebStackBase), TebField<void*>(kTebStackLimit),
                          TebField<void*>(kTebDeallocationStack), reinterpret_cast<void*>(static_cast<uintptr_t>(
                                                                      TebField<ULONG>(kTebGuaranteedStackBytes)))};
  ActiveCall active{frame.get(), region, bottom};
  t_routineCaller = 0;  // the thread's copy exists before a thunk reaches it with the state unsaved
  TebField<void*>(kTebStackBase) = top;
  TebField<void*>(kTebStackLimit) = bottom;
  TebField<void*>(kTebDeallocationStack) = region;
  TebField<ULONG>(kTebGuaranteedStackBytes) = kDispatchRoom;
  t_call = &active;
  call.returned = ferrokern_kernel_call(top, function, argument, frame.get()) != 0;
  t_call = nullptr;
  TebField<void*>(kTebStackBase) = saved[0];
  TebField<void*>(kTebStackLimit) = saved[1];
  TebField<void*>(kTebDeallocationStack) = saved[2];
  TebField<ULONG>(kTebGuaranteedStackBytes) = static_cast<ULONG>(reinterpret_cast<uintptr_t>(saved[3]));

  const auto* word = reinterpret_cast<const uint64_t*>(bottom);
  while (word < reinterpret_cast<const uint64_t*>(top) && *word == kPaint) ++word;
  call.deepest = static_cast<uint32_t>(top - reinterpret_cast<const uint8_t*>(word));
  call.changedState = call.returned ? ChangedState(*frame) : std::string();
  VirtualFree(region, 0, MEM_RELEASE);
}

bool InsideKernelCall() { return t_call != nullptr; }

const void* RoutineCaller(const void* returnAddress) {
  if (returnAddress != reinterpret_cast<const void*>(&ferrokern_routine_thunk_return)) return returnAddress;
  return reinterpret_cast<const void*>(t_routineCaller);
}

void MakeRoutineThunks(std::span<const void* const> routines, std::span<const void*> thunks) {
  // Each: movabs rax, routine; jmp [rip]; the common thunk's address.
  constexpr size_t kThunkBytes = 24;
  auto* code = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, routines.size() * kThunkBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  const auto common = reinterpret_cast<uint64_t>(&ferrokern_routine_thunk);
  for (size_t i = 0; i < routines.size(); ++i) {
    uint8_t* thunk = code + i * kThunkBytes;
    const auto routine = reinterpret_cast<uint64_t>(routines[i]);
    const uint8_t head[] = {0x48, 0xB8};
    const uint8_t jump[] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(thunk, head, 2);
    std::memcpy(thunk + 2, &routine, 8);
    std::memcpy(thunk + 10, jump, 6);
    std::memcpy(thunk + 16, &common, 8);
    thunks[i] = thunk;
  }
  DWORD old = 0;
  VirtualProtect(code, routines.size() * kThunkBytes, PAGE_EXECUTE_READ, &old);
  FlushInstructionCache(GetCurrentProcess(), code, routines.size() * kThunkBytes);
}

void AbandonKernelCall() { ferrokern_abandon_call(t_call->frame->savedRsp); }

const char* ExtendedStateChecked() {
  static constexpr const char* kNames[] = {"", "ymm", "zmm"};
  return kNames[StateMode()];
}

const void* GuardCheckRoutine() { return reinterpret_cast<const void*>(&ferrokern_guard_check); }
const void* GuardDispatchRoutine() { return reinterpret_cast<const void*>(&ferrokern_guard_dispatch); }
uint64_t GuardChecks() { return __atomic_load_n(&ferrokern_guard_checks, __ATOMIC_RELAXED); }
uint64_t GuardDispatches() { return __atomic_load_n(&ferrokern_guard_dispatches, __ATOMIC_RELAXED); }

}  // namespace ferrokern::host

int ferrokern_serve_fault(CONTEXT* context, EXCEPTION_RECORD* record) {
  // With the trap flag set (a debugger stepping the driver), the entry's own resume would take
  // the step; the dispatcher's resume lands it after the served instruction.
  if (context->EFlags & 0x100) return 0;
  return ferrokern::host::Serve(record, context) ? 1 : 0;
}

uint8_t* ferrokern_routine_enter(uint64_t returnAddress) {
  ferrokern::host::t_routineCaller = returnAddress;
  ferrokern::host::ActiveCall* call = ferrokern::host::t_call;
  return call != nullptr && ferrokern::host::StateMode() != 0 ? call->frame->routineState : nullptr;
}
