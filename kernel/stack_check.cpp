// The stack protector of the kernel build (-fstack-protector-strong): its guard,
// __stack_chk_guard, is the security cookie itself, the word the entry stub sets before any
// protected function runs (the stub labels it with both names); a failed check stops the
// system as the platform's own cookie check does.
#include "kernel/ddk.h"

#include <cstdint>

extern "C" uint64_t __security_cookie;

namespace {
constexpr ULONG kDriverOverranStackBuffer = 0xF7;
}  // namespace

extern "C" [[noreturn]] void __stack_chk_fail() {
  KeBugCheckEx(kDriverOverranStackBuffer, reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), __security_cookie,
               ~__security_cookie, 0);
  __builtin_unreachable();
}
