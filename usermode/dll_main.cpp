// Library entry point: process attach prepares the module before any client can reach it.
#include <windows.h>

#include "core/module_memory.h"
#include "core/module_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    if (!cm::core::ModuleRouteLibraryMemory()) return FALSE;
    cm::core::ModuleDetectProcessor();
  }
  return TRUE;
}
