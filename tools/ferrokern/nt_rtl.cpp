// Run-time library routines: counted strings and the system version.
#include "tools/ferrokern/kernel_state.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/nt.h"

namespace ferrokern {
namespace {

WCHAR Upcase(WCHAR c) {
  // ASCII letters are upcased directly; other characters go to towupper, whose result depends on
  // the C library's current locale.
  if (c < 0x80) return c >= L'a' && c <= L'z' ? static_cast<WCHAR>(c - L'a' + L'A') : c;
  return static_cast<WCHAR>(std::towupper(c));
}

// Appends bytes to a counted string, NUL-terminating it when a character's room is left.
NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  // Nothing is written when the text does not fit: the string keeps its old contents and Length.
  if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  auto* end = reinterpret_cast<uint8_t*>(destination->Buffer) + destination->Length;
  std::memmove(end, source, bytes);
  destination->Length = static_cast<USHORT>(destination->Length + bytes);
  // Example: with Length 6 and MaximumLength 10, appending 4 bytes gives Length 10; 12 exceeds 10,
  // so no terminator is written.
  if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[destination->Length / sizeof(WCHAR)] = L'\0';
  }
  return STATUS_SUCCESS;
}

}  // namespace

namespace nt {

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  destination->Buffer = const_cast<PWCH>(source);
  // Length excludes the terminator and MaximumLength includes it; a null source gives an empty
  // string with a null buffer.
  destination->Length = source != nullptr ? static_cast<USHORT>(std::wcslen(source) * sizeof(WCHAR)) : 0;
  destination->MaximumLength = source != nullptr ? static_cast<USHORT>(destination->Length + sizeof(WCHAR)) : 0;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  const size_t length = std::min(a->Length, b->Length) / sizeof(WCHAR);
  for (size_t i = 0; i < length; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (caseInsensitive) {
      x = Upcase(x);
      y = Upcase(y);
    }
    // The result is the difference of the first differing characters, after upcasing when asked.
    // With no difference in the shared part it is the difference in byte length, so "ab" against
    // "abc" gives 4 - 6 = -2.
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(a->Length) - static_cast<LONG>(b->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  // Lengths are compared first, so a string that is a prefix of the other never compares equal.
  return a->Length == b->Length && nt::RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr) {
    destination->Length = 0;
    return;
  }
  // A source longer than the destination's MaximumLength is cut to fit rather than refused.
  const USHORT bytes = std::min(source->Length, destination->MaximumLength);
  std::memmove(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  if (bytes + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(WCHAR)] = L'\0';
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  return Append(destination, source->Buffer, source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  // A null source appends nothing and succeeds.
  return Append(destination, source, source != nullptr ? std::wcslen(source) * sizeof(WCHAR) : 0);
}

SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  SIZE_T same = 0;
  while (same < length && x[same] == y[same]) ++same;
  return same;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW information) {
  if (information == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG size = information->dwOSVersionInfoSize;
  // Only the two structure sizes are accepted; the extended fields are written only for the
  // extended size.
  if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
  const VersionNumbers numbers = Numbers(State().options.version);
  information->dwMajorVersion = numbers.major;
  information->dwMinorVersion = numbers.minor;
  information->dwBuildNumber = numbers.build;
  information->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // wcsncpy fills the rest of the 128 characters with zeros when the service pack text is shorter.
  std::wcsncpy(information->szCSDVersion, numbers.servicePack, 128);
  if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(information);
    extended->wServicePackMajor = numbers.servicePackMajor;
    extended->wServicePackMinor = 0;
    extended->wSuiteMask = VER_SUITE_SINGLEUSERTS;
    extended->wProductType = VER_NT_WORKSTATION;
    extended->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

VOID RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS fields) {
  uint16_t values[8] = {};
  host::TimeToFields(static_cast<uint64_t>(time->QuadPart), values);
  *fields = {static_cast<CSHORT>(values[0]), static_cast<CSHORT>(values[1]), static_cast<CSHORT>(values[2]),
             static_cast<CSHORT>(values[3]), static_cast<CSHORT>(values[4]), static_cast<CSHORT>(values[5]),
             static_cast<CSHORT>(values[6]), static_cast<CSHORT>(values[7])};
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS fields, PLARGE_INTEGER time) {
  const uint16_t values[8] = {static_cast<uint16_t>(fields->Year),    static_cast<uint16_t>(fields->Month),
                              static_cast<uint16_t>(fields->Day),     static_cast<uint16_t>(fields->Hour),
                              static_cast<uint16_t>(fields->Minute),  static_cast<uint16_t>(fields->Second),
                              static_cast<uint16_t>(fields->Milliseconds), static_cast<uint16_t>(fields->Weekday)};
  uint64_t value = 0;
  // When the host rejects the fields, FALSE is returned and *time is left unchanged.
  if (!host::FieldsToTime(values, value)) return FALSE;
  time->QuadPart = static_cast<LONGLONG>(value);
  return TRUE;
}

PVOID RtlVirtualUnwind(ULONG handlerType, ULONG64 imageBase, ULONG64 controlPc, PVOID functionEntry, PVOID context,
                       PVOID* handlerData, PULONG64 establisherFrame, PVOID contextPointers) {
  return host::VirtualUnwind(handlerType, imageBase, controlPc, functionEntry, context, handlerData,
                             reinterpret_cast<uint64_t*>(establisherFrame), contextPointers);
}

}  // namespace nt
}  // namespace ferrokern
