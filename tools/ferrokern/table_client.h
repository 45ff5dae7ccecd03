// ferrokern.exe's table mode: a kernel-mode client of a driver that hands out the module's
// export tables (table_requests.h). It takes the round a client takes, through the driver's
// device and both tables, and reports every step to the program, which prints it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ferrolib.h"
#include "tools/ferrokern/ferrokern.h"

namespace ferrokern::tables {

// One step: what, its status code or result word (none for a check of the client's own),
// whether it is what the step needs, and a detail. resultWord: the code is a result word of the
// direct table, not a status code. Returns ok.
using StepReport = std::function<bool(const std::string& what, std::optional<int32_t> code, bool ok,
                                      const std::string& detail, bool resultWord)>;

// Opens `device` (empty: the driver's first named device), fetches the status and the direct
// table, and through each runs ModuleInitialize, SHA-256 of "abc" (with the size query),
// AES-128-ECB of FIPS-197's example and ModuleDeinitialize, or with allEntryPoints every entry
// point (DriveAllEntryPoints); then closes the handle. Every call into the driver runs as the
// kernel runs them (Kernel::CallDriver).
void DriveTables(Kernel& kernel, const Driver& driver, const std::wstring& device, bool allEntryPoints,
                 const StepReport& step);

// Calls every entry point of `table` at least once with valid arguments (RSA-2048 key
// generation, import, signing and decryption, EC and every other family), each step reported
// with its deepest stack use, and checks that none was left out.
void DriveAllEntryPoints(Kernel& kernel, const ExportTable& table, const std::string& name, bool statusTable,
                         const StepReport& step);

}  // namespace ferrokern::tables
