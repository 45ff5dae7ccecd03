// The table of kernel routines a driver can import or look up by name (routines.cpp).
#pragma once

#include <span>
#include <string_view>

#include "tools/ferrokern/ferrokern.h"

namespace ferrokern {

struct RoutineEntry {
  std::string_view module;  // the kernel module that exports it: ntoskrnl.exe or hal.dll
  std::string_view name;
  const void* address;
};

std::span<const RoutineEntry> RoutineTable();
bool IsKernelModule(std::string_view module);  // compared without case, as module names are
const RoutineEntry* FindRoutine(std::string_view module, std::string_view name);

}  // namespace ferrokern
