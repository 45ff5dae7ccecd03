// Library entry point: process attach prepares the module before any client can reach it, and
// refuses the load when a power-up test fails.
#include <windows.h>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "integrity/integrity_test.h"
#include "usermode/library_start.h"

namespace {

// The power-up sequence over the library's own file.
CM_RESULT PowerUp(uint8_t* image, uint32_t length) {
  if (const CM_RESULT r = cm::core::ModuleInitialize(); r != CM_OK) return r;
  const CM_RESULT result = cm::integrity::RunIntegrityTest(image, length);
  cm::core::ModuleDeinitialize();
  return result;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(instance);
  if (!cm::core::ModuleRouteLibraryMemory()) return FALSE;
  if (cm::core::ModuleDetectProcessor() < 0) return FALSE;
  return cm::usermode::LibraryAttach(instance, PowerUp) >= 0;
}
