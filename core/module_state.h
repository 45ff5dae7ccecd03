// Module-wide state: initialisation, error state, the two modes and the service guard.
// (Processor detection is OpenSSL's probe: ossl/cm_ossl_cpu.h.) Every service entry point runs ServiceGuard before it looks at its
// arguments: the entry-point list (table/) applies it to each one as the table is filled, so
// the functions behind the table begin with their own checks.
#pragma once

#include <atomic>
#include <cstdint>

#include "ferrolib.h"

namespace cm::core {

// Which guard steps an entry point runs. None: version, information and the initialise/release
// pair, which run in any state. Destroy entry points skip the error-state check so clients can
// still wipe their objects after the module failed; RSA entry points also need an allocation
// mode other than CM_ALLOC_RESTRICTED.
enum class GuardKind { None, Service, Destroy, Rsa };

namespace detail {
// Plain aligned 32-bit words; relaxed atomics compile to single loads and stores and keep
// concurrent readers of the guard well defined. Visible here so that the guard, which runs on
// every service call, inlines into each entry point as a few loads.
struct ModuleState {
  std::atomic<int32_t> initState{CM_E_NOT_INITIALIZED};
  std::atomic<int32_t> initCount{0};
  std::atomic<int32_t> errorFlag{0};
  std::atomic<int32_t> operatingMode{CM_MODE_TEST};
  std::atomic<int32_t> allocationMode{CM_ALLOC_RESTRICTED};
};
extern ModuleState g_state;
inline constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace detail

inline bool ModuleIsInitialized() { return detail::g_state.initState.load(detail::kRelaxed) >= 0; }
inline bool ModuleIsInErrorState() { return detail::g_state.errorFlag.load(detail::kRelaxed) != 0; }
inline int32_t ModuleGetOperatingMode() { return detail::g_state.operatingMode.load(detail::kRelaxed); }
inline int32_t ModuleGetAllocationMode() { return detail::g_state.allocationMode.load(detail::kRelaxed); }
void ModuleEnterErrorState();

// Inline: with a constant kind it folds to the steps that kind runs.
inline CM_RESULT ServiceGuard(GuardKind kind) {
  if (kind == GuardKind::None) return CM_OK;
  if (!ModuleIsInitialized()) return CM_E_NOT_INITIALIZED;
  if (kind != GuardKind::Destroy && ModuleIsInErrorState()) return CM_E_MODULE_ERROR;
  if (kind == GuardKind::Rsa && ModuleGetAllocationMode() == CM_ALLOC_RESTRICTED) return CM_E_RESOURCES_RESTRICTED;
  return CM_OK;
}

// The frames' switch to normal operation once every power-up test has passed: no guard, as
// the module is loaded but not initialised then.
void ModuleEnterOperationalMode();

CM_RESULT CM_CALL ModuleInitialize();
CM_RESULT CM_CALL ModuleDeinitialize();
CM_RESULT CM_CALL ModuleSetAttribute(int32_t attribute, int32_t value);
CM_RESULT CM_CALL ModuleGetAttribute(int32_t attribute, int32_t* value);

#ifdef FERRO_TEST_HOOKS
// Unit tests only: return the module to its state at load (the error flag included).
namespace testing {
void ResetModuleState();
}
#endif

}  // namespace cm::core
