// The baseline of the load-time figures: a library that imports only KERNEL32 and does
// nothing at load.
#include <windows.h>

extern "C" __declspec(dllexport) int EmptyLibraryExport() { return 0; }
