// The image's entry point, in the discardable section INIT, and the words the system loader and
// the stub write before DriverEntry runs: the security cookie with its complement after it,
// and the control-flow-guard check and dispatch pointers. The load configuration directory
// names all four, and the integrity record's patch list zeroes them in the rebuilt image.
#include <cstddef>

#include "integrity/pe_image.h"
#include "kernel/driver_entry.h"

// The cookie and its complement, adjacent, with the default value every image starts with.
// The cookie is the stack protector's guard as well (kernel/stack_check.cpp).
asm(R"(
  .data
  .balign 8
  .globl __security_cookie
  .globl __stack_chk_guard
__security_cookie:
__stack_chk_guard:
  .quad 0x00002B992DDFA232
  .globl __security_cookie_complement
__security_cookie_complement:
  .quad 0xFFFFD466D2205DCD
  .text
)");
extern "C" uint64_t __security_cookie;
extern "C" uint64_t __security_cookie_complement;

namespace {

constexpr uint64_t kDefaultCookie = 0x00002B992DDFA232;

void GuardCheck(void*) {}

}  // namespace

// The control-flow-guard pointers: the loader points them at its own routines.
extern "C" void (*__guard_check_icall_fptr)(void*);
extern "C" void (*__guard_dispatch_icall_fptr)(void*);
void (*__guard_check_icall_fptr)(void*) = GuardCheck;
void (*__guard_dispatch_icall_fptr)(void*) = GuardCheck;

// The load configuration directory (cm::integrity::PeLoadConfig64), in read-only data. The
// linker does not enter it in the headers; the build step does. The words are relocated
// addresses, so it is written out here rather than left to a dynamic initialiser.
asm(R"(
  .section .rdata,"dr"
  .balign 8
  .globl _load_config_used
_load_config_used:
  .long 148
  .fill 84, 1, 0
  .quad __security_cookie
  .quad 0, 0
  .quad __guard_check_icall_fptr
  .quad __guard_dispatch_icall_fptr
  .quad 0, 0
  .long 0
  .text
)");
static_assert(sizeof(cm::integrity::PeLoadConfig64) == 148 &&
              offsetof(cm::integrity::PeLoadConfig64, securityCookie) == 4 + 84 &&
              offsetof(cm::integrity::PeLoadConfig64, guardCfCheckFunctionPointer) == 88 + 24 &&
              offsetof(cm::integrity::PeLoadConfig64, guardFlags) == 128 + 16);

// Unprotected: it sets the guard the protector would check on its way out.
extern "C" [[gnu::section("INIT"), gnu::no_stack_protector]] NTSTATUS DriverEntryStub(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  // A cookie of its own for this load: the upper 16 bits stay clear, as x64 cookies keep them.
  if (__security_cookie == kDefaultCookie || __security_cookie == 0) {
    uint64_t cookie = (__rdtsc() ^ reinterpret_cast<uintptr_t>(&cookie)) & 0x0000ffffffffffff;
    if (cookie == kDefaultCookie || cookie == 0) cookie = kDefaultCookie ^ 1;
    __security_cookie = cookie;
  }
  __security_cookie_complement = ~__security_cookie;
  return cm::kernel::DriverEntry(driverObject, registryPath);
}
