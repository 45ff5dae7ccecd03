// Library entry point: process attach prepares the module before any client can reach it, and
// refuses the load when a power-up test fails.
#include <windows.h>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "selftest/power_up.h"
#include "usermode/library_start.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(instance);
  if (!cm::core::ModuleRouteLibraryMemory()) return FALSE;
  if (cm::core::ModuleDetectProcessor() < 0) return FALSE;
  return cm::usermode::LibraryAttach(instance, cm::selftest::PowerUpSelfTests) >= 0;
}
