#include "core/module_state.h"

#include "core/build_config.h"

namespace cm::core {

detail::ModuleState detail::g_state;

namespace {

using detail::g_state;
using detail::kRelaxed;

// Makes each initialise and release one step as other threads see it. The count and the
// state word are two words: unserialised, a release that takes the count to 0 can store "not
// initialised" after another thread's initialise has already answered CM_OK, and a second
// initialise can answer before the first has stored its state. The frames' table wrappers
// serialise their own calls, but the host table and the power-up sequence call these
// directly. Both are rare and short, so a spin lock (no platform lock in the core) suffices.
class InitLock {
 public:
  class Held {
   public:
    explicit Held(InitLock& lock) : lock_(lock) {
      while (lock_.flag_.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
    }
    ~Held() { lock_.flag_.clear(std::memory_order_release); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    InitLock& lock_;
  };

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

InitLock g_initLock;

}  // namespace

void ModuleEnterErrorState() { g_state.errorFlag.store(1, kRelaxed); }

void ModuleEnterOperationalMode() { g_state.operatingMode.store(CM_MODE_OPERATIONAL, kRelaxed); }

CM_RESULT CM_CALL ModuleInitialize() {
  if (ModuleIsInErrorState()) return CM_E_MODULE_ERROR;
  const InitLock::Held held(g_initLock);
  if (g_state.initCount.fetch_add(1, kRelaxed) + 1 == 1) g_state.initState.store(CM_OK, kRelaxed);
  return g_state.initState.load(kRelaxed);
}

CM_RESULT CM_CALL ModuleDeinitialize() {
  const InitLock::Held held(g_initLock);
  if (!ModuleIsInitialized()) return CM_E_NOT_INITIALIZED;
  const int32_t count = g_state.initCount.fetch_sub(1, kRelaxed) - 1;
  if (count < 0) {
    g_state.initCount.fetch_add(1, kRelaxed);
    return CM_E_UNEXPECTED;
  }
  if (count == 0) g_state.initState.store(CM_E_NOT_INITIALIZED, kRelaxed);
  return CM_OK;
}

CM_RESULT CM_CALL ModuleSetAttribute(int32_t attribute, int32_t value) {
  switch (attribute) {
    case CM_ATTR_ALLOCATION_MODE: {
      if (value == ModuleGetAllocationMode()) return CM_OK;
      const bool known = value == CM_ALLOC_RESTRICTED || value == CM_ALLOC_PAGEABLE ||
                         (kKernelBuild && value == CM_ALLOC_NONPAGED);
      if (!known) return CM_E_INVALID_ARGUMENT;
      g_state.allocationMode.store(value, kRelaxed);
      return CM_OK;
    }
    case CM_ATTR_OPERATING_MODE:
      if (value == ModuleGetOperatingMode()) return CM_OK;
      if (value == CM_MODE_RESERVED) return CM_E_ACCESS_DENIED;
      if (value != CM_MODE_TEST && value != CM_MODE_OPERATIONAL) return CM_E_INVALID_ARGUMENT;
      g_state.operatingMode.store(value, kRelaxed);
      return CM_OK;
    case CM_ATTR_MODULE_TYPE:
      return CM_E_NOT_SUPPORTED;
    default:
      return CM_E_NOT_IMPLEMENTED;
  }
}

CM_RESULT CM_CALL ModuleGetAttribute(int32_t attribute, int32_t* value) {
  if (value == nullptr) return CM_E_INVALID_ARGUMENT;
  switch (attribute) {
    case CM_ATTR_ALLOCATION_MODE: *value = ModuleGetAllocationMode(); return CM_OK;
    case CM_ATTR_OPERATING_MODE: *value = ModuleGetOperatingMode(); return CM_OK;
    case CM_ATTR_MODULE_TYPE: *value = CM_MODULE_TYPE; return CM_OK;
    default: return CM_E_NOT_IMPLEMENTED;
  }
}

#ifdef FERRO_TEST_HOOKS
void testing::ResetModuleState() {
  g_state.initState.store(CM_E_NOT_INITIALIZED);
  g_state.initCount.store(0);
  g_state.errorFlag.store(0);
  g_state.operatingMode.store(CM_MODE_TEST);
  g_state.allocationMode.store(CM_ALLOC_RESTRICTED);
}
#endif

}  // namespace cm::core
