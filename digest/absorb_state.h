// The processing state that digest and MAC objects share: fresh, absorbing, finished.
#pragma once

#include <cstdint>

#include "core/context_buffer.h"
#include "ferrolib.h"

namespace cm::digest {

enum AbsorbState : uint32_t { kFresh = 1, kAbsorbing = 2, kFinished = 3 };
inline constexpr uint32_t kAbsorbStates = core::StateSet(kFresh, kAbsorbing, kFinished);

inline bool AcceptsInput(uint32_t state) { return state == kFresh || state == kAbsorbing; }

// The update step of both families once the handle is validated: an empty update does nothing,
// data is taken while fresh or absorbing, and the object is absorbing afterwards.
template <typename Header, typename Absorb>
CM_RESULT AbsorbUpdate(Header& header, const void* data, uint32_t length, Absorb absorb) {
  if (length == 0) return CM_S_FALSE;
  if (data == nullptr) return CM_E_INVALID_ARGUMENT;
  if (!AcceptsInput(header.state)) return CM_E_INVALID_STATE;
  if (!absorb()) return CM_E_FAILED;
  header.state = kAbsorbing;
  return CM_OK;
}

}  // namespace cm::digest
