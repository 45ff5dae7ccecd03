/*
 * Builds, once, the table of routines that drivers can import or look up, from the entries
 * routines.inc lists. Each kernel and HAL routine's address is replaced by the thunk
 * host::MakeRoutineThunks gives for it. Lookups compare module names without case and routine
 * names exactly.
 */
#include "tools/ferrokern/routines.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <vector>

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/nt.h"

namespace ferrokern {
namespace {

template <typename Function>
const void* Address(Function* function) {
  return reinterpret_cast<const void*>(function);
}

// The kernel's routines as the driver reaches them: through thunks that keep the wide register
// state across them (host::MakeRoutineThunks); the C library's routines directly, as they touch
// no such state and run far too often for a thunk.
struct Listed {
  RoutineEntry entry;
  bool thunked;
};
const Listed kListed[] = {
#define KERNEL(name) {{"ntoskrnl.exe", #name, Address(&nt::name)}, true},
#define KERNEL_TYPED(name, ...) {{"ntoskrnl.exe", #name, Address(&nt::name)}, true},
#define HAL(name) {{"hal.dll", #name, Address(&nt::name)}, true},
#define CRT(name) {{"ntoskrnl.exe", #name, Address(&::name)}, false},
#include "tools/ferrokern/routines.inc"
#undef KERNEL
#undef KERNEL_TYPED
#undef HAL
#undef CRT
};

const std::vector<RoutineEntry>& Routines() {
  // A function-local static, so the thunks are made once, on first use, even when several threads
  // reach it together.
  static const std::vector<RoutineEntry> routines = [] {
    std::vector<const void*> kernel, thunks;
    for (const Listed& listed : kListed) {
      if (listed.thunked) kernel.push_back(listed.entry.address);
    }
    thunks.resize(kernel.size());
    host::MakeRoutineThunks(kernel, thunks);
    std::vector<RoutineEntry> table;
    size_t next = 0;
    for (const Listed& listed : kListed) {
      table.push_back(listed.entry);
      // Thunks come back in the order the kernel routines were handed over, so next walks them in
      // step with the thunked entries.
      if (listed.thunked) table.back().address = thunks[next++];
    }
    return table;
  }();
  return routines;
}

bool SameModule(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const RoutineEntry> RoutineTable() { return Routines(); }

bool IsKernelModule(std::string_view module) {
  return SameModule(module, "ntoskrnl.exe") || SameModule(module, "hal.dll");
}

const RoutineEntry* FindRoutine(std::string_view module, std::string_view name) {
  // A linear scan in which the first match wins.
  for (const RoutineEntry& entry : Routines()) {
    if (entry.name == name && SameModule(entry.module, module)) return &entry;
  }
  return nullptr;
}

}  // namespace ferrokern
