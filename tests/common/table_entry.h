// An entry point as the table holds it, for unit tests that call a family's functions by name:
// the function behind the guard the entry-point list gives it. A test declares
//   constexpr auto DigestCreate = ferro_test::TableEntry<&digest::DigestCreate>;
// in its own namespace, and its calls then see the guard as a client would.
#pragma once

#include <type_traits>

#include "core/module_state.h"
#include "table/entry_points.h"

namespace ferro_test {

template <auto>
struct Constant {};

void NotAnEntryPointOfTheList();  // never defined: reaching it in a constant expression fails the build

template <auto Function>
constexpr cm::core::GuardKind GuardOf() {
  cm::core::GuardKind kind{};
  int found = 0;
  cm::table::EntryPoints::ForEach([&](auto entry) {
    using Entry = decltype(entry);
    // Template arguments compare at compile time in every build (the sanitizers' do not let a
    // comparison of two function addresses be a constant expression).
    if constexpr (std::is_same_v<Constant<Entry::function>, Constant<Function>>) kind = Entry::guard, ++found;
  });
  if (found != 1) NotAnEntryPointOfTheList();
  return kind;
}

template <auto Function>
inline constexpr auto TableEntry = cm::table::Guarded<GuardOf<Function>(), Function>::entry;

}  // namespace ferro_test
