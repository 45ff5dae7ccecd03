// The module's working memory. Each frame supplies the three functions (the process heap in
// the libraries, pool memory in the driver, the C heap on the host); nothing else in the
// module allocates. New blocks come back zeroed.
#pragma once

#include <cstddef>

namespace cm::core {

void* AllocateModuleMemory(size_t size);
void* ReallocateModuleMemory(void* block, size_t size);
void FreeModuleMemory(void* block);

// Routes OpenSSL's own allocations through the functions above. Runs at start-up before
// anything else touches OpenSSL; returns false if OpenSSL has already allocated.
bool ModuleRouteLibraryMemory();

}  // namespace cm::core
