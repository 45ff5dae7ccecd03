// The process side's service of kernel-only instructions, below the kernel: what it does on the
// host while serving a fault must not reach the code that faulted, and it serves the instruction
// wherever the instruction lies.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/ferrokern/host.h"

namespace {

namespace host = ferrokern::host;

constexpr uint32_t kFilled = 0x5EED5EED;  // at offset 0x260 of the page the fills below fill

void Fill(uint8_t* page) { std::memcpy(page + 0x260, &kFilled, sizeof(kFilled)); }

// A fill that, like a system call under Wine, leaves ZMM16, ZMM2's upper half and k1 changed.
void FillAndChangeWideState(uint8_t* page) {
  Fill(page);
  asm volatile(
      "vpternlogd $0xff, %%zmm16, %%zmm16, %%zmm16\n\t"
      "vpternlogd $0xff, %%zmm2, %%zmm2, %%zmm2\n\t"
      "kxnorw %%k1, %%k1, %%k1" ::: "memory");
}

// Stands for driver code reading the shared page.
void ReadSharedPage(void* out) {
  uint32_t value;
  asm volatile("movl 0xFFFFF78000000260, %0" : "=a"(value));
  *static_cast<uint32_t*>(out) = value;
}

TEST(Processor, AServedFaultLeavesTheWideStateAsTheCodeHadIt) {
  if (std::string(host::ExtendedStateChecked()) != "zmm") GTEST_SKIP() << "the processor lacks AVX-512";
  host::InstallProcessor(&FillAndChangeWideState, nullptr);
  host::KernelCall call;
  call.stackBytes = 8192;
  uint32_t value = 0;
  host::RunOnKernelStack(call, &ReadSharedPage, &value);
  ASSERT_TRUE(call.returned);
  EXPECT_EQ(value, kFilled);
  EXPECT_EQ(call.changedState, "");
}

// Loads a distinct value into every general register but rax and rsp, sets the carry and
// direction flags, reads the shared page into eax, and stores what it read, the flags and the
// registers (rbx, rcx, rdx, rsi, rdi, rbp, r8-r15) to out[0..15].
extern "C" void ferrokern_test_read_keeping_registers(uint64_t* out);
asm(R"(
    .text
    .globl ferrokern_test_read_keeping_registers
ferrokern_test_read_keeping_registers:
    push %rbx
    push %rbp
    push %rsi
    push %rdi
    push %r12
    push %r13
    push %r14
    push %r15
    push %rcx
    .irp r,rbx,rcx,rdx,rsi,rdi,rbp,r8,r9,r10,r11,r12,r13,r14,r15
    movabs $0x0101010101010101, %\r
    .endr
    .irp r,rcx,rdx,rsi,rdi,rbp,r8,r9,r10,r11,r12,r13,r14,r15
    rol $1, %rbx
    add %rbx, %\r
    .endr
    stc
    std
    movl 0xFFFFF78000000260, %eax
    pushfq
    cld
    push %rax
    mov 16(%rsp), %rax
    popq (%rax)
    popq 8(%rax)
    mov %rbx, 16(%rax)
    mov %rcx, 24(%rax)
    mov %rdx, 32(%rax)
    mov %rsi, 40(%rax)
    mov %rdi, 48(%rax)
    mov %rbp, 56(%rax)
    mov %r8, 64(%rax)
    mov %r9, 72(%rax)
    mov %r10, 80(%rax)
    mov %r11, 88(%rax)
    mov %r12, 96(%rax)
    mov %r13, 104(%rax)
    mov %r14, 112(%rax)
    mov %r15, 120(%rax)
    pop %rcx
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rdi
    pop %rsi
    pop %rbp
    pop %rbx
    ret
)");

TEST(Processor, AServedFaultResumesWithEveryRegisterAndFlag) {
  host::InstallProcessor(&Fill, nullptr);
  uint64_t out[16] = {};
  host::KernelCall call;
  call.stackBytes = 8192;
  host::RunOnKernelStack(call, [](void* o) { ferrokern_test_read_keeping_registers(static_cast<uint64_t*>(o)); }, out);
  ASSERT_TRUE(call.returned);
  EXPECT_EQ(out[0], kFilled);  // a 32-bit load clears the upper half
  EXPECT_TRUE(out[1] & 0x001) << "carry";
  EXPECT_TRUE(out[1] & 0x400) << "direction";
  // What the asm loaded: rbx rotated once per later register, each later one 0x01.. plus it.
  uint64_t rbx = 0x0101010101010101ULL;
  uint64_t expected[13];
  for (uint64_t& e : expected) {
    rbx = (rbx << 1) | (rbx >> 63);
    e = 0x0101010101010101ULL + rbx;
  }
  EXPECT_EQ(out[2], rbx);
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(out[3 + i], expected[i]) << "register " << i;
}

// An instruction that ends just before an inaccessible page is served: only its own bytes are
// read.
TEST(Processor, AnInstructionEndingBeforeAnInaccessiblePageIsServed) {
  host::InstallProcessor(&Fill, [](const host::Fault&) { return true; });  // unserved: abandon the call
  constexpr size_t kPage = 4096;
  auto* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  // mov eax, [0xFFFFF78000000260]; ret; the next page inaccessible.
  const uint8_t code[] = {0xA1, 0x60, 0x02, 0x00, 0x00, 0x80, 0xF7, 0xFF, 0xFF, 0xC3};
  uint8_t* const at = pages + kPage - sizeof(code);
  std::memcpy(at, code, sizeof(code));
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages, kPage, PAGE_EXECUTE_READ, &old));
  ASSERT_TRUE(VirtualProtect(pages + kPage, kPage, PAGE_NOACCESS, &old));
  FlushInstructionCache(GetCurrentProcess(), pages, kPage);
  struct Run {
    uint32_t (*read)();
    uint32_t value;
  } run{reinterpret_cast<uint32_t (*)()>(at), 0};
  host::KernelCall call;
  call.stackBytes = 8192;
  host::RunOnKernelStack(call, [](void* r) { static_cast<Run*>(r)->value = static_cast<Run*>(r)->read(); }, &run);
  EXPECT_TRUE(call.returned);
  EXPECT_EQ(run.value, kFilled);
  VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
