// Loads each library named on the command line as a client would and prints one line per
// file: "loaded" (with the modes after a first initialisation through the table) or
// "refused" with the loader's error. The tamper check drives it over altered copies.
#include <windows.h>

#include <cstdio>

#include "ferrolib.h"

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    HMODULE library = LoadLibraryW(argv[i]);
    if (library == nullptr) {
      std::printf("%ls refused %lu\n", argv[i], static_cast<unsigned long>(GetLastError()));
      continue;
    }
    const auto get = reinterpret_cast<PFN_CryptoGetExportTable>(
        reinterpret_cast<void*>(GetProcAddress(library, CM_EXPORT_TABLE_EXPORT_NAME)));
    const ExportTable* table = get != nullptr ? get() : nullptr;
    int32_t operating = -1, allocation = -1, before = 0;
    if (table != nullptr) {
      before = table->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &operating);
      if (table->ModuleInitialize() == CM_OK) {
        table->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &operating);
        table->ModuleGetAttribute(CM_ATTR_ALLOCATION_MODE, &allocation);
        table->ModuleDeinitialize();
      }
    }
    std::printf("%ls loaded uninitialised=%d operating=%d allocation=%d\n", argv[i], before == CM_E_NOT_INITIALIZED,
                static_cast<int>(operating), static_cast<int>(allocation));
    FreeLibrary(library);
  }
  return 0;
}
