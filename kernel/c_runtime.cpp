// The C runtime routines that libcrypto and the compiler need inside the driver and that the
// kernel does not export (ntoskrnl.exe exports the memory and most string routines).
//
// Memory comes from the module's pools, time from the system's shared user data page. The
// parsing routines are the standard ones. What has no meaning in a driver (files, calendars,
// exit handlers, formatted input) answers with its routine's own failure result; what would
// end a program (abort, raise, _exit) stops the system with the module's bug-check code. None
// of these failure paths is reached by the module's services, which use neither OpenSSL's
// files, time nor configuration.
#include "kernel/ddk.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/module_memory.h"

namespace {

// Bug-check code of a fatal error inside the module (OpenSSL's abort path).
constexpr ULONG kModuleFatalError = 0xC1F00001;
// SystemTime in KUSER_SHARED_DATA: 100-nanosecond units since 1601.
constexpr uintptr_t kSharedSystemTime = KI_USER_SHARED_DATA + 0x14;

int g_errno;  // one loading thread writes it; OpenSSL reads it only right after its own calls

[[noreturn]] void Stop() {
  KeBugCheckEx(kModuleFatalError, 0, 0, 0, 0);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return INT_MAX;
}

// strtoul's and strtol's common part: the magnitude, the sign, where parsing ended, and
// whether the magnitude passed `limit`.
unsigned long ParseInteger(const char* text, char** end, int base, unsigned long limit, bool& negative, bool& overflow) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = *p == '0' ? 8 : 10;
  }
  overflow = false;
  unsigned long value = 0;
  const char* digits = p;
  if (base >= 2 && base <= 36) {
    for (int d; (d = DigitValue(*p)) < base; ++p) {
      if (value > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base)) overflow = true;
      if (!overflow) value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
  }
  if (end != nullptr) *end = const_cast<char*>(p == digits ? text : p);
  return value;
}

// The declarations the C headers make of these carry dllimport; the driver defines them under
// names of its own, with the symbol names the library refers to.
using TimeFunction = int64_t(int64_t*);
int64_t DriverTime64(int64_t* when) __asm__("_time64");
int* DriverErrno() __asm__("_errno");
char* DriverStrdup(const char* text) __asm__("_strdup");
int DriverStat64(const char* path, void* status) __asm__("_stat64");
void* DriverGmtime64(const int64_t* when) __asm__("_gmtime64");

}  // namespace

extern "C" {

void* malloc(size_t size) { return cm::core::AllocateModuleMemory(size); }

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return cm::core::AllocateModuleMemory(count * size);  // module memory comes back zeroed
}

void* realloc(void* block, size_t size) { return cm::core::ReallocateModuleMemory(block, size); }

void free(void* block) { cm::core::FreeModuleMemory(block); }

char* getenv(const char*) { return nullptr; }

unsigned long strtoul(const char* text, char** end, int base) {
  bool negative, overflow;
  const unsigned long value = ParseInteger(text, end, base, ULONG_MAX, negative, overflow);
  if (overflow) {
    g_errno = ERANGE;
    return ULONG_MAX;
  }
  return negative ? 0 - value : value;
}

long strtol(const char* text, char** end, int base) {
  bool negative, overflow;
  const unsigned long limit = static_cast<unsigned long>(LONG_MAX) + 1;
  unsigned long value = ParseInteger(text, end, base, limit, negative, overflow);
  if (overflow || (!negative && value == limit)) {
    g_errno = ERANGE;
    return negative ? LONG_MIN : LONG_MAX;
  }
  return negative ? static_cast<long>(0 - value) : static_cast<long>(value);
}

size_t strcspn(const char* text, const char* reject) {
  size_t n = 0;
  while (text[n] != '\0' && std::strchr(reject, text[n]) == nullptr) ++n;
  return n;
}

char* strpbrk(const char* text, const char* accept) {
  text += strcspn(text, accept);
  return *text != '\0' ? const_cast<char*>(text) : nullptr;
}

char* strerror(int) { return const_cast<char*>("error"); }

// Formatted input has no use in the driver: nothing converted, input failure.
int __mingw_vsscanf(const char*, const char*, va_list) { return -1; }  // EOF

// A driver never exits: nothing can be registered to run at exit.
int atexit(void (*)()) { return -1; }

[[noreturn]] void abort() { Stop(); }
[[noreturn]] void _exit(int) { Stop(); }
int raise(int) { Stop(); }

TimeFunction* __imp__time64 = DriverTime64;
int* (*__imp__errno)() = DriverErrno;
char* (*__imp__strdup)(const char*) = DriverStrdup;
int (*__imp__stat64)(const char*, void*) = DriverStat64;
void* (*__imp__gmtime64)(const int64_t*) = DriverGmtime64;

}  // extern "C"

namespace {

// The time function of the kernel build: writes the system time through `when` and returns 0.
int64_t DriverTime64(int64_t* when) {
  if (when != nullptr) *when = *reinterpret_cast<const volatile int64_t*>(kSharedSystemTime);
  return 0;
}

int* DriverErrno() { return &g_errno; }

char* DriverStrdup(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// The driver has no files.
int DriverStat64(const char*, void*) {
  g_errno = ENOENT;
  return -1;
}

// Nor a calendar: the conversion fails.
void* DriverGmtime64(const int64_t*) {
  g_errno = EINVAL;
  return nullptr;
}

}  // namespace

// The module's classes are never allocated with new; their deleting destructors still name
// the sized and unsized delete.
void operator delete(void* block) noexcept { cm::core::FreeModuleMemory(block); }
void operator delete(void* block, size_t) noexcept { cm::core::FreeModuleMemory(block); }
