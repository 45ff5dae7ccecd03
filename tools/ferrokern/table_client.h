// ferrokern.exe's table mode: a kernel-mode client of a driver that hands out the module's
// export tables (table_requests.h). It takes the round a client takes, through the driver's
// device and both tables, and reports every step to the program, which prints it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/ferrokern/ferrokern.h"

namespace ferrokern::tables {

// One step: what, its status code or result word (none for a check of the client's own),
// whether it is what the step needs, and a detail. resultWord: the code is a result word of the
// direct table, not a status code. Returns ok.
using StepReport = std::function<bool(const std::string& what, std::optional<int32_t> code, bool ok,
                                      const std::string& detail, bool resultWord)>;

// Opens `device` (empty: the driver's first named device), fetches the status and the direct
// table, and through each runs ModuleInitialize, SHA-256 of "abc" (with the size query),
// AES-128-ECB of FIPS-197's example and ModuleDeinitialize; then closes the handle.
void DriveTables(Kernel& kernel, const Driver& driver, const std::wstring& device, const StepReport& step);

}  // namespace ferrokern::tables
