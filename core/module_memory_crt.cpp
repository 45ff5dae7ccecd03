// The C runtime heap: the host build and the unit tests.
#include <cstdlib>

#include "core/module_memory.h"

namespace cm::core {

void* AllocateModuleMemory(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void* ReallocateModuleMemory(void* block, size_t size) { return std::realloc(block, size == 0 ? 1 : size); }
void FreeModuleMemory(void* block) { std::free(block); }
void* AllocateImageMemory(size_t size) { return AllocateModuleMemory(size); }
void FreeImageMemory(void* block) { FreeModuleMemory(block); }

}  // namespace cm::core
