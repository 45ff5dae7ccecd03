// The requests by which a kernel-mode client fetches the module's export tables from the driver
// that hands them out (ferrodrv.sys; fktest.sys answers them under its tables service), and
// their output record: the client's side of that driver's device, which include/ferrolib.h, the
// client contract, does not define. The emulated kernel knows none of it. Plain types only: the
// test driver includes it with the ddk headers.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace ferrokern::tables {

// Internal device-control requests, from kernel mode only (method 3: the output is the
// request's user buffer).
inline constexpr uint32_t kGetStatusTable = 0x221807;  // entries answer Windows status codes
inline constexpr uint32_t kGetDirectTable = 0x22180B;  // entries answer the module's result words

// The output record of both requests.
struct ExportTableReference {
  uint32_t size;       // 16, written by the driver
  uint32_t untouched;  // the driver leaves these four bytes as they were
  const ExportTable* table;
};
static_assert(sizeof(ExportTableReference) == 16);

}  // namespace ferrokern::tables
