#include "kernel/kernel_tables.h"

#include "kernel/driver_state.h"
#include "kernel/result_mapping.h"
#include "table/entry_points.h"

namespace cm::kernel {
namespace {

ExportTable g_direct;
ExportTable g_status;

// The lock of the table-level initialise and release: the frame's fast mutex. Both tables
// are filled with it, so they share one count.
struct TableMutex {
  static void Acquire() { ExAcquireFastMutex(&Driver().tableMutex); }
  static void Release() { ExReleaseFastMutex(&Driver().tableMutex); }
};

}  // namespace

void FillKernelTables() {
  table::FillTable<table::kKernel, TableMutex>(g_direct);
  table::FillTable<table::kKernel, TableMutex, StatusOf>(g_status);
}

const ExportTable& DirectExportTable() { return g_direct; }
const ExportTable& StatusExportTable() { return g_status; }

}  // namespace cm::kernel
