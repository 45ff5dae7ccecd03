// Entry point for a service whose family is not built yet: it still runs its guard first, so
// callers see the same not-initialised, error-state and allocation-mode answers as from
// every other slot, and then CM_E_NOT_IMPLEMENTED.
#pragma once

#include "core/module_state.h"
#include "ferrolib.h"

namespace cm::table {

template <core::GuardKind Kind, typename Fn>
struct NotImplementedEntry;

template <core::GuardKind Kind, typename... Args>
struct NotImplementedEntry<Kind, CM_RESULT (*)(Args...)> {
  static CM_RESULT CM_CALL Entry(Args...) {
    const CM_RESULT guard = core::ServiceGuard(Kind);
    return guard != CM_OK ? guard : CM_E_NOT_IMPLEMENTED;
  }
};

template <core::GuardKind Kind, typename Fn>
inline constexpr Fn NotImplemented = NotImplementedEntry<Kind, Fn>::Entry;

}  // namespace cm::table
