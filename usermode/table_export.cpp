#include "usermode/table_export.h"

#include <windows.h>

#include "core/module_state.h"
#include "table/entry_points.h"

namespace cm::usermode {
namespace {

// A critical section created by the library's static initialisers and deleted by its exit
// handlers, so it exists for exactly as long as the library is loaded.
class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section_); }
  ~CriticalSection() { DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

class Locked {
 public:
  explicit Locked(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
  ~Locked() { lock_.Leave(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CriticalSection& lock_;
};

CriticalSection g_tableLock;
CriticalSection g_initLock;
int32_t g_tableInitCount = 0;  // guarded by g_initLock
ExportTable g_table{};         // Size stays 0 until the table is filled (under g_tableLock)

}  // namespace

CM_RESULT CM_CALL TableInitialize() {
  Locked locked(g_initLock);
  if (g_tableInitCount == 0) {
    const CM_RESULT result = core::ModuleInitialize();
    if (result < 0) return result;
  }
  ++g_tableInitCount;
  return CM_OK;
}

CM_RESULT CM_CALL TableDeinitialize() {
  Locked locked(g_initLock);
  if (g_tableInitCount == 0) return CM_E_NOT_INITIALIZED;
  if (--g_tableInitCount == 0) {
    const CM_RESULT result = core::ModuleDeinitialize();
    if (result < 0) return result;
  }
  return CM_OK;
}

}  // namespace cm::usermode

extern "C" ExportTable* CM_CALL CryptoGetExportTable() {
  using namespace cm::usermode;
  Locked locked(g_tableLock);
  if (g_table.Size == 0) {
    cm::table::FillExportTable(g_table, cm::table::kUserMode);
    g_table.ModuleInitialize = TableInitialize;
    g_table.ModuleDeinitialize = TableDeinitialize;
  }
  return &g_table;
}
