#include "kernel/kernel_tables.h"

#include "core/module_state.h"
#include "kernel/driver_state.h"
#include "kernel/result_mapping.h"
#include "table/entry_points.h"

namespace cm::kernel {
namespace {

ExportTable g_direct;
ExportTable g_status;
int32_t g_tableCount;  // successful KernelTableInitialize calls not yet released, both tables

// Holds the frame's fast mutex for a scope.
class TableLock {
 public:
  TableLock() { ExAcquireFastMutex(&Driver().tableMutex); }
  ~TableLock() { ExReleaseFastMutex(&Driver().tableMutex); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

}  // namespace

CM_RESULT CM_CALL KernelTableInitialize() {
  TableLock lock;
  CM_RESULT result = CM_OK;
  if (g_tableCount == 0) {
    result = core::ModuleInitialize();
    if (result < 0) return result;
  }
  ++g_tableCount;
  return result;
}

CM_RESULT CM_CALL KernelTableDeinitialize() {
  TableLock lock;
  if (g_tableCount == 0) return CM_E_NOT_INITIALIZED;
  return --g_tableCount == 0 ? core::ModuleDeinitialize() : CM_OK;
}

void FillKernelTables() {
  table::FillTable<table::kKernel>(g_direct);
  table::FillTable<table::kKernel, StatusOf>(g_status);
  g_direct.ModuleInitialize = KernelTableInitialize;
  g_direct.ModuleDeinitialize = KernelTableDeinitialize;
  g_status.ModuleInitialize = StatusOf<KernelTableInitialize>::entry;
  g_status.ModuleDeinitialize = StatusOf<KernelTableDeinitialize>::entry;
}

const ExportTable& DirectExportTable() { return g_direct; }
const ExportTable& StatusExportTable() { return g_status; }

}  // namespace cm::kernel
