/*
 * Runs the module's power-up self-tests. It initialises the module and lifts the allocation mode
 * so the tests can allocate. It then runs the integrity test over the image and each known-answer
 * test in table order, stopping at the first failure. Every path after a successful initialisation
 * puts the mode back to restricted and releases the initialisation.
 */
#include "selftest/power_up.h"

#include "core/build_config.h"
#include "core/module_state.h"
#include "integrity/integrity_test.h"
#include "selftest/kat_runners.h"

namespace cm::selftest {
namespace {

// RSA refuses service while the allocation mode is restricted; the driver's tests allocate
// from non-paged pool.
constexpr int32_t kTestAllocationMode = core::kKernelBuild ? CM_ALLOC_NONPAGED : CM_ALLOC_PAGEABLE;

constexpr bool Failed(CM_RESULT result) { return result < 0; }

}  // namespace

CM_RESULT PowerUpSelfTests(const ExportTable& table, uint8_t* image, uint32_t length) {
  if (const CM_RESULT r = core::ModuleInitialize(); Failed(r)) return r;
  if (const CM_RESULT r = core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, kTestAllocationMode); Failed(r)) {
    core::ModuleDeinitialize();
    return r;
  }
  CM_RESULT result = integrity::RunIntegrityTest(image, length);
  for (const KnownAnswerTest& test : kKnownAnswerTests) {
    // Checked before each run, so a failed integrity test skips every known-answer test.
    if (Failed(result)) break;
    result = test.run(table);
  }
  if (Failed(result)) {
    // On this path the result of the reset is ignored, so the test's own failure word is the one
    // returned.
    core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED);
    core::ModuleDeinitialize();
    return result;
  }
  if (const CM_RESULT r = core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED); Failed(r)) {
    core::ModuleDeinitialize();
    return r;
  }
  if (const CM_RESULT r = core::ModuleDeinitialize(); Failed(r)) return r;
  return CM_OK;
}

}  // namespace cm::selftest
