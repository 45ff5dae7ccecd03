// ferrokern.exe: loads a driver into the emulated kernel and drives it.
//
//   ferrokern.exe [options] DRIVER.sys
//     --mode=tables        (default) open the driver's device, fetch the status and the direct
//                          export tables with the two internal requests, and through each run
//                          ModuleInitialize, a SHA-256 digest, an AES-128-ECB encryption and
//                          ModuleDeinitialize; then close the handle and unload
//     --mode=load          load and unload only
//     --all-entry-points   as tables, but through each table call every entry point the
//                          driver offers at least once (RSA-2048 key generation, import,
//                          signing and decryption included), each with its deepest stack use
//     --kernel-stack BYTES the kernel stack every call into the driver runs on (24576, as
//                          Windows x64); an overflow is a bug check
//     --preferred-base     map the image at its preferred base (default: elsewhere)
//     --base=ADDRESS       map the image at ADDRESS (hexadecimal, 64 KiB aligned)
//     --windows=7|10       the version RtlGetVersion and the shared user data page report (10)
//     --pool-zeroing=reported|not-reported|unsupported
//                          the answer to the pool-zeroing query (default: by version)
//     --registry-path=PATH the registry path given to the entry point
//     --device=NAME        the device to open (default: the driver's first named device)
//     --keep-init          leave INIT in place after the entry point
//
// Every step is printed with its status code (and a call into the driver with its deepest stack
// use); the exit code is 0 only if every step succeeded and the kernel reported nothing (no bug
// check, no change of the extended state, no wrong free, no block left at unload, ...), 1
// otherwise, 2 for a usage error.
#include <cstdint>
#include <algorithm>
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
  bool allEntryPoints = false;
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
               "usage: ferrokern.exe [--mode=tables|load | --all-entry-points] [--kernel-stack BYTES]\n"
               "                     [--preferred-base | --base=ADDRESS] [--windows=7|10]\n"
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
    else if (std::wcscmp(argument, L"--all-entry-points") == 0) options.tables = options.allEntryPoints = true;
    else if (std::wcscmp(argument, L"--kernel-stack") == 0 || StartsWith(argument, L"--kernel-stack=", &value)) {
      if (value == nullptr && ++i < argc) value = argv[i];
      wchar_t* end = nullptr;
      const unsigned long bytes = value != nullptr ? std::wcstoul(value, &end, 10) : 0;
      if (bytes < 4096 || bytes % 4096 != 0 || end == value || *end != 0) {
        return Usage("--kernel-stack takes a whole number of 4096-byte pages");
      }
      options.kernel.kernelStack = static_cast<uint32_t>(bytes);
    }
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
  const auto stackOf = [&kernel](const std::string& call) {
    std::string bytes;
    for (const ferrokern::StackUse& use : kernel.StackUses()) {
      if (use.call == call) bytes = std::to_string(use.bytes) + " bytes of stack";
    }
    return bytes;
  };
  if (!Step("DriverEntry", load.status, load.driver != nullptr, stackOf("DriverEntry"))) return 1;
  const ferrokern::Driver& driver = *load.driver;
  Step("mapped", std::nullopt, true,
       "at " + Hex(driver.Base()) + (driver.Base() == driver.PreferredBase() ? ", its preferred base" : ", preferred " + Hex(driver.PreferredBase())));

  if (options.tables) ferrokern::tables::DriveTables(kernel, driver, options.device, options.allEntryPoints, Step);

  const Status unloaded = kernel.Unload(load.driver);
  Step("unload", unloaded, unloaded == 0, unloaded == 0 ? stackOf("DriverUnload") : "the driver's unload routine is not set");
  if (options.allEntryPoints) {
    std::vector<ferrokern::StackUse> uses = kernel.StackUses();
    std::stable_sort(uses.begin(), uses.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
    std::printf("ferrokern: the deepest calls on a kernel stack of %u bytes (extended state checked: %s)\n",
                options.kernel.kernelStack, *ferrokern::ExtendedStateChecked() ? ferrokern::ExtendedStateChecked() : "none");
    for (size_t i = 0; i < std::min<size_t>(5, uses.size()); ++i) {
      std::printf("  %6u bytes  %s\n", uses[i].bytes, uses[i].call.c_str());
    }
  }
  int reports = 0;
  for (const ferrokern::Report& report : kernel.Reports()) {
    if (report.kind != ferrokern::ReportKind::NotProvided) ++reports;
  }
  Step("kernel reports", std::nullopt, reports == 0, std::to_string(reports) + " (wrong frees, blocks left, ...)");
  std::printf("ferrokern: %s\n", failures == 0 ? "every step succeeded" : (std::to_string(failures) + " steps failed").c_str());
  return failures == 0 ? 0 : 1;
}
