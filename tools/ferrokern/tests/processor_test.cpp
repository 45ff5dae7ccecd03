// The process side's service of kernel-only instructions, below the kernel: what it does on the
// host while serving a fault must not reach the code that faulted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/ferrokern/host.h"

namespace {

namespace host = ferrokern::host;

constexpr uint32_t kOffset = 0x260;
constexpr uint32_t kFilled = 0x5EED5EED;

// A fill that, like a system call under Wine, leaves ZMM16, ZMM2's upper half and k1 changed.
void FillAndChangeWideState(uint8_t* page) {
  std::memcpy(page + kOffset, &kFilled, sizeof(kFilled));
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

}  // namespace
