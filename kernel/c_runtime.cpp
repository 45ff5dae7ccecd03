// The C runtime routines that libcrypto and the compiler need inside the driver and that the
// kernel does not export. Memory comes from the module's pools, time from the system's shared
// user data page; anything else has no meaning in a driver and stops the system rather than
// failing silently.
#include "kernel/ddk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/module_memory.h"

namespace {

// Bug-check code of a fatal error inside the module (OpenSSL's abort path).
constexpr ULONG kModuleFatalError = 0xC1F00001;
// SystemTime in KUSER_SHARED_DATA: 100-nanosecond units since 1601.
constexpr uintptr_t kSharedSystemTime = KI_USER_SHARED_DATA + 0x14;

}  // namespace

extern "C" {

void* malloc(size_t size) { return cm::core::AllocateModuleMemory(size); }

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return cm::core::AllocateModuleMemory(count * size);  // module memory comes back zeroed
}

void* realloc(void* block, size_t size) { return cm::core::ReallocateModuleMemory(block, size); }

void free(void* block) { cm::core::FreeModuleMemory(block); }

// The time function of the kernel build: writes the system time through `when` and returns 0.
__time64_t _time64(__time64_t* when) {
  if (when != nullptr) *when = *reinterpret_cast<const volatile int64_t*>(kSharedSystemTime);
  return 0;
}

char* getenv(const char*) { return nullptr; }

[[noreturn]] void abort() {
  KeBugCheckEx(kModuleFatalError, 0, 0, 0, 0);
}

}  // extern "C"

// The module's classes are never allocated with new; their deleting destructors still name
// the sized and unsized delete.
void operator delete(void* block) noexcept { cm::core::FreeModuleMemory(block); }
void operator delete(void* block, size_t) noexcept { cm::core::FreeModuleMemory(block); }
