// Module-wide state: initialisation, error state, the two modes and the service guard.
// (Processor detection is OpenSSL's probe: ossl/cm_ossl_cpu.h.) Every service entry point runs ServiceGuard before it looks at its
// arguments: the entry-point list (table/) applies it to each one as the table is filled, so
// the functions behind the table begin with their own checks.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace cm::core {

// Which guard steps an entry point runs. None: version, information and the initialise/release
// pair, which run in any state. Destroy entry points skip the error-state check so clients can
// still wipe their objects after the module failed; RSA entry points also need an allocation
// mode other than CM_ALLOC_RESTRICTED.
enum class GuardKind { None, Service, Destroy, Rsa };

CM_RESULT ServiceGuard(GuardKind kind);

bool ModuleIsInitialized();
bool ModuleIsInErrorState();
void ModuleEnterErrorState();
int32_t ModuleGetOperatingMode();
int32_t ModuleGetAllocationMode();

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
