// The driver's two tables: the direct one (result words) and the status one (Windows status
// codes), both generated from the one list of entry points, without the curve services, and
// their table-level initialise and release under the frame's fast mutex.
#pragma once

#include "ferrolib.h"

namespace cm::kernel {

// Fills both tables (once, in DriverEntry, before the device exists).
void FillKernelTables();
const ExportTable& DirectExportTable();
const ExportTable& StatusExportTable();

}  // namespace cm::kernel
