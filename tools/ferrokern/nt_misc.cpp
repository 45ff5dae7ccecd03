// Routines looked up at run time, system information, and debug output.
#include "tools/ferrokern/kernel_state.h"

#include <cstdarg>
#include <cstdio>

#include "tools/ferrokern/nt.h"
#include "tools/ferrokern/routines.h"

namespace ferrokern {
namespace {

constexpr ULONG kSystemPoolZeroingInformation = 227;

// vsnprintf cuts the message to 1023 characters, and trailing CR and LF characters are stripped
// before the text goes to the kernel state.
void DebugOutput(PCSTR format, va_list arguments) {
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, arguments);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  State().Debug(std::move(text));
}

}  // namespace

namespace nt {

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  if (name == nullptr || name->Buffer == nullptr) return nullptr;
  // Length counts bytes, so it is halved to get the character count; the buffer needs no
  // terminator.
  const std::string routine = Narrow(std::wstring_view(name->Buffer, name->Length / sizeof(WCHAR)));
  // Looks in ntoskrnl.exe first, then hal.dll, and returns the table's address, which for kernel
  // routines is their thunk.
  for (const char* module : {"ntoskrnl.exe", "hal.dll"}) {
    if (const RoutineEntry* entry = FindRoutine(module, routine)) return const_cast<void*>(entry->address);
  }
  State().Note(ReportKind::NotProvided, "MmGetSystemRoutineAddress(\"" + routine + "\"): not provided");
  return nullptr;
}

// Class 227 answers as the kernel's options say; no other class is known here.
NTSTATUS NtQuerySystemInformation(ULONG informationClass, PVOID information, ULONG length, PULONG returnLength) {
  KernelState& state = State();
  if (informationClass != kSystemPoolZeroingInformation) {
    state.Note(ReportKind::NotProvided, "NtQuerySystemInformation class " + std::to_string(informationClass) +
                                            ": not provided");
    return STATUS_INVALID_INFO_CLASS;
  }
  const PoolZeroing zeroing = state.Zeroing();
  // A kernel configured without zeroing support answers as it does for an unknown class, but
  // without a note.
  if (zeroing == PoolZeroing::Unsupported) return STATUS_INVALID_INFO_CLASS;
  // The needed length is written before the length check, so a caller probing with length 0 learns
  // that it needs 1 byte.
  if (returnLength != nullptr) *returnLength = 1;
  if (length < 1) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_ACCESS_VIOLATION;
  *static_cast<BOOLEAN*>(information) = zeroing == PoolZeroing::Reported;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySystemInformation(ULONG informationClass, PVOID information, ULONG length, PULONG returnLength) {
  return NtQuerySystemInformation(informationClass, information, length, returnLength);
}

ULONG DbgPrint(PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DebugOutput(format, arguments);
  va_end(arguments);
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  DebugOutput(format, arguments);
  va_end(arguments);
  return STATUS_SUCCESS;
}

}  // namespace nt
}  // namespace ferrokern
