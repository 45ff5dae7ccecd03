// ferrokern.exe: loads a driver into the emulated kernel and drives it.
//
//   ferrokern.exe [options] DRIVER.sys
//     --mode=tables        (default) open the driver's device, fetch the status and the direct
//                          export tables with the two internal requests, and through each run
//                          ModuleInitialize, a SHA-256 digest, an AES-128-ECB encryption and
//                          ModuleDeinitialize; then close the handle and unload
//     --mode=load          load and unload only
//     --preferred-base     map the image at its preferred base (default: elsewhere)
//     --base=ADDRESS       map the image at ADDRESS (hexadecimal, 64 KiB aligned)
//     --windows=7|10       the version RtlGetVersion and the shared user data page report (10)
//     --pool-zeroing=reported|not-reported|unsupported
//                          the answer to the pool-zeroing query (default: by version)
//     --registry-path=PATH the registry path given to the entry point
//     --device=NAME        the device to open (default: the driver's first named device)
//     --keep-init          leave INIT in place after the entry point
//
// Every step is printed with its status code; the exit code is 0 only if every step succeeded
// and the kernel reported nothing (no wrong free, no block left at unload, ...), 1 otherwise,
// 2 for a usage error.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "tools/ferrokern/ferrokern.h"
#include "tools/ferrokern/table_client.h"

namespace {

using ferrokern::Hex;
using ferrokern::Narrow;
using ferrokern::Status;

struct Options {
  bool tables = true;
  ferrokern::KernelOptions kernel;
  ferrokern::LoadOptions load;
  std::wstring device;
  std::wstring driver;
};

int failures = 0;

// One line per step: what, the status code (none for a check of the kernel's own), and whether
// it is what the step needs.
// A result word of the direct table is shown as a number only.
bool Step(const std::string& what, std::optional<int32_t> status, bool ok, const std::string& detail = "",
          bool resultWord = false) {
  std::string code = status ? ferrokern::StatusText(*status) : "-";
  if (resultWord) code = code.substr(0, 10);
  std::printf("  %-52s %s  %s%s%s\n", what.c_str(), code.c_str(), ok ? "ok" : "FAILED", detail.empty() ? "" : "  ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
  return ok;
}

bool StartsWith(const wchar_t* argument, const wchar_t* prefix, const wchar_t** value) {
  const size_t length = std::wcslen(prefix);
  if (std::wcsncmp(argument, prefix, length) != 0) return false;
  *value = argument + length;
  return true;
}

int Usage(const char* problem) {
  std::fprintf(stderr,
               "ferrokern: %s\n"
               "usage: ferrokern.exe [--mode=tables|load] [--preferred-base | --base=ADDRESS] [--windows=7|10]\n"
               "                     [--pool-zeroing=reported|not-reported|unsupported] [--registry-path=PATH]\n"
               "                     [--device=NAME] [--keep-init] DRIVER.sys\n",
               problem);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options;
  options.kernel.echo = true;
  for (int i = 1; i < argc; ++i) {
    const wchar_t* argument = argv[i];
    const wchar_t* value = nullptr;
    if (std::wcscmp(argument, L"--mode=tables") == 0) options.tables = true;
    else if (std::wcscmp(argument, L"--mode=load") == 0) options.tables = false;
    else if (std::wcscmp(argument, L"--preferred-base") == 0) options.load.preferredBase = true;
    else if (StartsWith(argument, L"--base=", &value)) options.load.base = std::wcstoull(value, nullptr, 16);
    else if (std::wcscmp(argument, L"--windows=7") == 0) options.kernel.version = ferrokern::WindowsVersion::Windows7;
    else if (std::wcscmp(argument, L"--windows=10") == 0) options.kernel.version = ferrokern::WindowsVersion::Windows10;
    else if (std::wcscmp(argument, L"--pool-zeroing=reported") == 0) options.kernel.poolZeroing = ferrokern::PoolZeroing::Reported;
    else if (std::wcscmp(argument, L"--pool-zeroing=not-reported") == 0) options.kernel.poolZeroing = ferrokern::PoolZeroing::NotReported;
    else if (std::wcscmp(argument, L"--pool-zeroing=unsupported") == 0) options.kernel.poolZeroing = ferrokern::PoolZeroing::Unsupported;
    else if (StartsWith(argument, L"--registry-path=", &value)) options.load.registryPath = value;
    else if (StartsWith(argument, L"--device=", &value)) options.device = value;
    else if (std::wcscmp(argument, L"--keep-init") == 0) options.load.discardInit = false;
    else if (argument[0] == L'-') return Usage(("unknown option " + Narrow(argument)).c_str());
    else if (options.driver.empty()) options.driver = argument;
    else return Usage("one driver only");
  }
  if (options.driver.empty()) return Usage("no driver named");

  std::printf("ferrokern: %s on Windows %s\n", Narrow(options.driver).c_str(),
              options.kernel.version == ferrokern::WindowsVersion::Windows7 ? "7" : "10");
  std::fflush(stdout);
  ferrokern::Kernel kernel(options.kernel);
  const ferrokern::LoadResult load = kernel.Load(options.driver, options.load);
  if (!load.entryCalled) {
    Step("load", load.status, false, load.message);
    return 1;
  }
  if (!Step("DriverEntry", load.status, load.driver != nullptr)) return 1;
  const ferrokern::Driver& driver = *load.driver;
  Step("mapped", std::nullopt, true,
       "at " + Hex(driver.Base()) + (driver.Base() == driver.PreferredBase() ? ", its preferred base" : ", preferred " + Hex(driver.PreferredBase())));

  if (options.tables) ferrokern::tables::DriveTables(kernel, driver, options.device, Step);

  const Status unloaded = kernel.Unload(load.driver);
  Step("unload", unloaded, unloaded == 0, unloaded == 0 ? "" : "the driver's unload routine is not set");
  int reports = 0;
  for (const ferrokern::Report& report : kernel.Reports()) {
    if (report.kind != ferrokern::ReportKind::NotProvided) ++reports;
  }
  Step("kernel reports", std::nullopt, reports == 0, std::to_string(reports) + " (wrong frees, blocks left, ...)");
  std::printf("ferrokern: %s\n", failures == 0 ? "every step succeeded" : (std::to_string(failures) + " steps failed").c_str());
  return failures == 0 ? 0 : 1;
}
