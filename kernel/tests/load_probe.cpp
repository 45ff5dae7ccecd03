// Loads each driver file named on the command line into an emulated kernel of its own, as the
// service "ferrodrv", and prints one line per file:
//
//   PATH loaded 0x00000000 reports=0
//   PATH refused 0xc0000272 reports=0
//
// "loaded" once a client opened the device and initialised and released the module through
// both tables, then closed its handle and unloaded the driver; "refused" with the entry point's
// (or the loader's) status otherwise. reports counts what the kernel caught: blocks or devices
// a failed entry left, wrong frees, misuse. The driver tamper check drives it over altered
// copies.
#include <cstdio>

#include "kernel/tests/driver_client.h"

namespace {

using namespace ferro_test::driver;

// A client's first round: both tables fetched, the module initialised and released by each.
bool ClientRound(ferrokern::Kernel& kernel) {
  const ferrokern::OpenResult open = kernel.Open(kDefaultDevice);
  if (open.status != kStatusSuccess) return false;
  bool ok = true;
  for (const uint32_t code : {kGetStatusTable, kGetDirectTable}) {
    const ExportTable* table = FetchTable(kernel, open.handle, code);
    ok = ok && table != nullptr && table->ModuleInitialize() == CM_OK && table->ModuleDeinitialize() == CM_OK;
  }
  return kernel.Close(open.handle) == kStatusSuccess && ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    ferrokern::Kernel kernel;
    const ferrokern::LoadResult load = kernel.Load(argv[i], Service(L"ferrodrv"));
    bool loaded = load.driver != nullptr;
    if (loaded) loaded = ClientRound(kernel) && kernel.Unload(load.driver) == kStatusSuccess;
    std::printf("%ls %s 0x%08x reports=%zu\n", argv[i], loaded ? "loaded" : "refused",
                static_cast<unsigned>(load.status), kernel.Reports().size());
    std::fflush(stdout);
  }
  return 0;
}
