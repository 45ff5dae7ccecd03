// The Windows calls that the Windows build of libcrypto makes and a driver cannot import:
// kernel32's and advapi32's, answered with the kernel's own means or with the call's own
// failure result. The module's services reach none of the failing ones (they use neither
// OpenSSL's files, environment, console, random source nor character conversion); where one
// is reached, OpenSSL sees the failure the call documents, with its error code.
#include "kernel/ddk.h"

#include <cstdint>

namespace {

using BOOL = int;
using DWORD = ULONG;
using UINT = unsigned int;

constexpr DWORD kErrorFileNotFound = 2, kErrorInvalidHandle = 6, kErrorNoMoreFiles = 18, kErrorNotSupported = 50,
                kErrorEnvironmentNotFound = 203, kErrorNoUnicodeTranslation = 1113;
constexpr UINT kCodePageUtf8 = 65001;
constexpr uintptr_t kSharedSystemTime = KI_USER_SHARED_DATA + 0x14;
HANDLE const kInvalidHandle = reinterpret_cast<HANDLE>(-1);

DWORD g_lastError;  // OpenSSL saves and restores it around its own calls

struct SystemTime {  // SYSTEMTIME
  USHORT year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

LARGE_INTEGER Now() {
  LARGE_INTEGER now;
  now.QuadPart = *reinterpret_cast<const volatile int64_t*>(kSharedSystemTime);
  return now;
}

template <typename Result>
Result Fail(DWORD error, Result result) {
  g_lastError = error;
  return result;
}

DWORD GetLastErrorCall() { return g_lastError; }
void SetLastErrorCall(DWORD error) { g_lastError = error; }

HANDLE FindFirstFileWCall(const wchar_t*, void*) { return Fail(kErrorFileNotFound, kInvalidHandle); }
BOOL FindNextFileWCall(HANDLE, void*) { return Fail(kErrorNoMoreFiles, FALSE); }
BOOL FindCloseCall(HANDLE) { return Fail(kErrorInvalidHandle, FALSE); }

int MultiByteToWideCharCall(UINT, DWORD, const char*, int, wchar_t*, int) { return Fail(kErrorNoUnicodeTranslation, 0); }
int WideCharToMultiByteCall(UINT, DWORD, const wchar_t*, int, char*, int, const char*, BOOL*) {
  return Fail(kErrorNoUnicodeTranslation, 0);
}
UINT GetACPCall() { return kCodePageUtf8; }
DWORD GetEnvironmentVariableWCall(const wchar_t*, wchar_t*, DWORD) { return Fail(kErrorEnvironmentNotFound, 0UL); }

HANDLE GetStdHandleCall(DWORD) { return nullptr; }  // no console
DWORD GetFileTypeCall(HANDLE) { return Fail(kErrorInvalidHandle, 0UL); }
BOOL WriteFileCall(HANDLE, const void*, DWORD, DWORD*, void*) { return Fail(kErrorInvalidHandle, FALSE); }

void SleepCall(DWORD milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, 100 ns units
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

BOOL CryptAcquireContextWCall(uintptr_t*, const wchar_t*, const wchar_t*, DWORD, DWORD) {
  return Fail(kErrorNotSupported, FALSE);
}
BOOL CryptGenRandomCall(uintptr_t, DWORD, uint8_t*) { return Fail(kErrorNotSupported, FALSE); }
BOOL CryptReleaseContextCall(uintptr_t, DWORD) { return Fail(kErrorNotSupported, FALSE); }

DWORD GetCurrentProcessIdCall() { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId())); }
DWORD GetCurrentThreadIdCall() { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId())); }

void GetSystemTimeAsFileTimeCall(LARGE_INTEGER* time) { *time = Now(); }

void GetSystemTimeCall(SystemTime* out) {
  LARGE_INTEGER now = Now();
  TIME_FIELDS fields;
  RtlTimeToTimeFields(&now, &fields);
  *out = {static_cast<USHORT>(fields.Year), static_cast<USHORT>(fields.Month), static_cast<USHORT>(fields.Weekday),
          static_cast<USHORT>(fields.Day), static_cast<USHORT>(fields.Hour), static_cast<USHORT>(fields.Minute),
          static_cast<USHORT>(fields.Second), static_cast<USHORT>(fields.Milliseconds)};
}

BOOL SystemTimeToFileTimeCall(const SystemTime* in, LARGE_INTEGER* out) {
  TIME_FIELDS fields{static_cast<CSHORT>(in->year), static_cast<CSHORT>(in->month), static_cast<CSHORT>(in->day),
                     static_cast<CSHORT>(in->hour), static_cast<CSHORT>(in->minute), static_cast<CSHORT>(in->second),
                     static_cast<CSHORT>(in->milliseconds), static_cast<CSHORT>(in->dayOfWeek)};
  return RtlTimeFieldsToTime(&fields, out) ? TRUE : Fail(kErrorNotSupported, FALSE);
}

}  // namespace

// The import-table words the library's code calls through (__imp_<name>), filled at link time.
#define FERRO_IMPORT(name) extern "C" { constinit decltype(&name##Call) __imp_##name = name##Call; }
FERRO_IMPORT(GetLastError)
FERRO_IMPORT(SetLastError)
FERRO_IMPORT(FindFirstFileW)
FERRO_IMPORT(FindNextFileW)
FERRO_IMPORT(FindClose)
FERRO_IMPORT(MultiByteToWideChar)
FERRO_IMPORT(WideCharToMultiByte)
FERRO_IMPORT(GetACP)
FERRO_IMPORT(GetEnvironmentVariableW)
FERRO_IMPORT(GetStdHandle)
FERRO_IMPORT(GetFileType)
FERRO_IMPORT(WriteFile)
FERRO_IMPORT(Sleep)
FERRO_IMPORT(CryptAcquireContextW)
FERRO_IMPORT(CryptGenRandom)
FERRO_IMPORT(CryptReleaseContext)
FERRO_IMPORT(GetCurrentProcessId)
FERRO_IMPORT(GetCurrentThreadId)
FERRO_IMPORT(GetSystemTimeAsFileTime)
FERRO_IMPORT(GetSystemTime)
FERRO_IMPORT(SystemTimeToFileTime)
