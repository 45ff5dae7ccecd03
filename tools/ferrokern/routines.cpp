#include "tools/ferrokern/routines.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tools/ferrokern/nt.h"

namespace ferrokern {
namespace {

template <typename Function>
const void* Address(Function* function) {
  return reinterpret_cast<const void*>(function);
}

const RoutineEntry kRoutines[] = {
#define KERNEL(name) {"ntoskrnl.exe", #name, Address(&nt::name)},
#define KERNEL_TYPED(name, ...) {"ntoskrnl.exe", #name, Address(&nt::name)},
#define HAL(name) {"hal.dll", #name, Address(&nt::name)},
#define CRT(name) {"ntoskrnl.exe", #name, Address(&::name)},
#include "tools/ferrokern/routines.inc"
#undef KERNEL
#undef KERNEL_TYPED
#undef HAL
#undef CRT
};

bool SameModule(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const RoutineEntry> RoutineTable() { return kRoutines; }

bool IsKernelModule(std::string_view module) {
  return SameModule(module, "ntoskrnl.exe") || SameModule(module, "hal.dll");
}

const RoutineEntry* FindRoutine(std::string_view module, std::string_view name) {
  for (const RoutineEntry& entry : kRoutines) {
    if (entry.name == name && SameModule(entry.module, module)) return &entry;
  }
  return nullptr;
}

}  // namespace ferrokern
