// The driver's status table: the same entry points as the direct table, each answering with a
// Windows status code in place of the module's result word.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace cm::kernel {

// The translation of a result word into a status code.
int32_t MapResultToStatus(CM_RESULT result);

// The status-table entry of a direct entry point: the same arguments, passed on unchanged,
// and the result translated. One wrapper per entry point, generated from the entry-point list.
// Success, by far the most frequent answer, is translated here without a call.
template <auto Function>
struct StatusOf;

template <typename... Args, CM_RESULT(CM_CALL* Function)(Args...)>
struct StatusOf<Function> {
  static CM_RESULT CM_CALL Entry(Args... args) {
    const CM_RESULT result = Function(args...);
    return result == CM_OK ? 0 : MapResultToStatus(result);
  }
  static constexpr auto entry = Entry;
};

}  // namespace cm::kernel
