// The entry stub and the load configuration, which mingw-w64 does not supply for drivers.
//
// The load configuration names the security cookie and the control-flow-guard pointers; the
// system loader writes the two guard pointers, and this stub (in the discardable INIT section)
// initialises the cookie through the configuration before it calls DriverEntry. GNU ld does not
// fill the load configuration directory: set-load-config does that after linking.
#include "kernel/ddk.h"

namespace {

constexpr ULONG64 kDefaultCookie = 0x00002B992DDFA232ULL;

// IMAGE_LOAD_CONFIG_DIRECTORY64 up to GuardFlags; mingw-w64's declaration ends before the guard
// fields. Address fields are pointers so that the record is constant-initialised.
struct LoadConfig {
  ULONG Size{};
  ULONG TimeDateStamp{};
  USHORT MajorVersion{};
  USHORT MinorVersion{};
  ULONG GlobalFlagsClear{};
  ULONG GlobalFlagsSet{};
  ULONG CriticalSectionDefaultTimeout{};
  ULONG64 DeCommitFreeBlockThreshold{};
  ULONG64 DeCommitTotalFreeThreshold{};
  ULONG64 LockPrefixTable{};
  ULONG64 MaximumAllocationSize{};
  ULONG64 VirtualMemoryThreshold{};
  ULONG64 ProcessAffinityMask{};
  ULONG ProcessHeapFlags{};
  USHORT CSDVersion{};
  USHORT DependentLoadFlags{};
  ULONG64 EditList{};
  volatile ULONG64* SecurityCookie{};
  ULONG64 SEHandlerTable{};
  ULONG64 SEHandlerCount{};
  const volatile void* GuardCFCheckFunctionPointer{};
  const volatile void* GuardCFDispatchFunctionPointer{};
  ULONG64 GuardCFFunctionTable{};
  ULONG64 GuardCFFunctionCount{};
  ULONG GuardFlags{};
};
static_assert(offsetof(LoadConfig, SecurityCookie) == 0x58);
static_assert(offsetof(LoadConfig, GuardCFCheckFunctionPointer) == 0x70);
static_assert(offsetof(LoadConfig, GuardCFDispatchFunctionPointer) == 0x78);
static_assert(offsetof(LoadConfig, GuardFlags) == 0x90);

}  // namespace

// The cookie and its complement, the word after it. The cookie is the guard of the one function
// built with the stack protector (overrun.cpp) too.
extern "C" {
volatile ULONG64 __security_cookie[2] = {kDefaultCookie, ~kDefaultCookie};
}
asm(".globl __stack_chk_guard\n.set __stack_chk_guard, __security_cookie");

extern "C" {
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void FktGuardCheckNop();
void FktGuardDispatchNop();

// Until the loader writes them, the guard pointers name routines that check nothing.
using GuardRoutine = void (*)();
constinit const volatile GuardRoutine __guard_check_icall_fptr = &FktGuardCheckNop;
constinit const volatile GuardRoutine __guard_dispatch_icall_fptr = &FktGuardDispatchNop;
}

asm(R"(
    .text
    .globl FktGuardCheckNop
FktGuardCheckNop:
    ret
    .globl FktGuardDispatchNop
FktGuardDispatchNop:
    jmp *%rax
)");

extern "C" __attribute__((used)) constinit const LoadConfig _load_config_used = {
    .Size = offsetof(LoadConfig, GuardFlags) + sizeof(ULONG),
    .SecurityCookie = __security_cookie,
    .GuardCFCheckFunctionPointer = &__guard_check_icall_fptr,
    .GuardCFDispatchFunctionPointer = &__guard_dispatch_icall_fptr,
};

extern "C" __attribute__((section("INIT"))) NTSTATUS GsDriverEntry(PDRIVER_OBJECT driverObject,
                                                                 PUNICODE_STRING registryPath) {
  volatile ULONG64* cookie = _load_config_used.SecurityCookie;
  asm("" : "+r"(cookie));  // read through the record, as the system's stub does, not folded
  if (cookie[0] == kDefaultCookie || cookie[0] == 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The upper 16 bits stay clear, as in the platform's cookies.
    ULONG64 value = (__rdtsc() ^ static_cast<ULONG64>(now.QuadPart) ^ reinterpret_cast<ULONG64>(cookie)) &
                    0x0000FFFFFFFFFFFFULL;
    if (value == kDefaultCookie || value == 0) value = kDefaultCookie ^ 0x5A5A;
    cookie[0] = value;
    cookie[1] = ~value;
  }
  return DriverEntry(driverObject, registryPath);
}

extern "C" ULONG64 FktSecurityCookie(unsigned index) { return __security_cookie[index]; }
