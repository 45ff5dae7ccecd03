// Library entry point: process attach prepares the module before any client can reach it, and
// refuses the load when a power-up test fails.
#include <windows.h>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "selftest/power_up.h"
#include "table/entry_points.h"
#include "usermode/library_start.h"
#include "ossl/cm_ossl_memory.h"
#include "ossl/cm_ossl_cpu.h"

namespace {

// The power-up tests drive the entry points through a table as the export fills it (the
// guards included); the power-up sequence initialises and releases the module itself.
CM_RESULT PowerUp(uint8_t* image, uint32_t length) {
  ExportTable table{};
  cm::table::FillTable<cm::table::kUserMode>(table);
  return cm::selftest::PowerUpSelfTests(table, image, length);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(instance);
  if (!cm::ossl::ModuleRouteLibraryMemory()) return FALSE;
  if (cm::ossl::ModuleDetectProcessor() < 0) return FALSE;
  return cm::usermode::LibraryAttach(instance, PowerUp) >= 0;
}
