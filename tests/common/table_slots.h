// Every guarded slot of an export table as a callable with all-zero arguments (null pointers,
// zero lengths and selectors), tagged with the guard the entry-point list gives it. Tests use it
// to prove the guard on every service slot of a real table without restating each signature
// or the list's guard column.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "ferrolib.h"
#include "table/entry_points.h"

namespace ferro_test {

using cm::core::GuardKind;

struct ServiceSlot {
  std::string name;
  GuardKind kind;
  bool present;
  std::function<CM_RESULT()> callWithZeros;
};

template <typename... Args>
ServiceSlot MakeSlot(const char* name, GuardKind kind, CM_RESULT (*fn)(Args...)) {
  return {name, kind, fn != nullptr, [fn] { return fn(Args{}...); }};
}

// Every slot that runs a guard: all but ModuleGetVersion, ModuleGetInfo, ModuleInitialize and
// ModuleDeinitialize.
inline std::vector<ServiceSlot> ServiceSlots(const ExportTable& t) {
  std::vector<ServiceSlot> slots;
  cm::table::EntryPoints::ForEach([&](auto entry) {
    using Entry = decltype(entry);
    if constexpr (Entry::guard != GuardKind::None) slots.push_back(MakeSlot(Entry::name, Entry::guard, t.*Entry::slot));
  });
  return slots;
}

// The 61 slot addresses as raw words, in table order.
inline std::vector<const void*> SlotAddresses(const ExportTable& t) {
  std::vector<const void*> slots(CM_EXPORT_TABLE_SLOTS);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&t);
  for (unsigned i = 0; i < CM_EXPORT_TABLE_SLOTS; ++i) {
    std::memcpy(&slots[i], bytes + 8 + 8 * i, sizeof(void*));
  }
  return slots;
}

}  // namespace ferro_test
