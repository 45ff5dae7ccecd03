// The libraries' working memory: the process heap.
#include <windows.h>

#include "core/module_memory.h"

namespace cm::core {

// Every block comes zeroed from the process heap.
void* AllocateModuleMemory(size_t size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }

void* ReallocateModuleMemory(void* block, size_t size) {
  if (block == nullptr) return AllocateModuleMemory(size);
  // HEAP_ZERO_MEMORY also zeroes the bytes a reallocation adds; a null block becomes a fresh
  // allocation.
  return HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block, size);
}

void FreeModuleMemory(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// Image memory comes from the same heap as module memory.
void* AllocateImageMemory(size_t size) { return AllocateModuleMemory(size); }
void FreeImageMemory(void* block) { FreeModuleMemory(block); }

}  // namespace cm::core
