#include "usermode/table_export.h"

#include <windows.h>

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
ExportTable g_table{};  // Size stays 0 until the table is filled (under g_tableLock)

// The lock of the table-level initialise and release.
struct InitializationLock {
  static void Acquire() { g_initLock.Enter(); }
  static void Release() { g_initLock.Leave(); }
};

}  // namespace
}  // namespace cm::usermode

extern "C" ExportTable* CM_CALL CryptoGetExportTable() {
  using namespace cm::usermode;
  Locked locked(g_tableLock);
  if (g_table.Size == 0) cm::table::FillTable<cm::table::kUserMode, InitializationLock>(g_table);
  return &g_table;
}
