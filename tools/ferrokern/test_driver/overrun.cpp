// The one function of fktest.sys built with the stack protector: copies `bytes` bytes into a
// 16-byte buffer on its stack, so that more than 16 overrun it.
#include "kernel/ddk.h"

void FktCopyIntoSmallBuffer(ULONG bytes) {
  volatile UCHAR buffer[16];
  for (ULONG i = 0; i < bytes; ++i) buffer[i] = static_cast<UCHAR>(0xA0 + i);
  asm volatile("" : : "r"(buffer) : "memory");
}
