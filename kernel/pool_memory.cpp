// The module's working memory in the driver: pool, tagged by what it serves. A block records
// its tag in a header before it, so that it is freed with the tag it was allocated with, however
// the allocation mode changed meanwhile, and its size, for reallocation.
#include "kernel/ddk.h"

#include <cstring>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "kernel/driver_state.h"

namespace cm::core {
namespace {

constexpr ULONG kPageableTag = 0x50504D43;     // "CMPP"
constexpr ULONG kNonPageableTag = 0x504E4D43;  // "CMNP"
constexpr ULONG kImageTag = 0x46495053;        // "SPIF"
constexpr ULONG kZeroAllocation = 0x400;       // the pool flag that asks for zeroed memory

struct alignas(16) BlockHeader {
  ULONG tag;
  size_t size;
};
static_assert(sizeof(BlockHeader) == 16);

void* Allocate(ULONG poolType, size_t size, ULONG tag, bool zeroed) {
  if (size == 0 || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(
      ExAllocatePoolWithTag(static_cast<POOL_TYPE>(poolType | kZeroAllocation), size + sizeof(BlockHeader), tag));
  if (header == nullptr) return nullptr;
  if (!zeroed) std::memset(header, 0, size + sizeof(BlockHeader));
  header->tag = tag;
  header->size = size;
  return header + 1;
}

void Free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  ExFreePoolWithTag(header, header->tag);
}

}  // namespace

void* AllocateModuleMemory(size_t size) {
  const kernel::DriverState& driver = kernel::Driver();
  if (ModuleGetAllocationMode() == CM_ALLOC_PAGEABLE) {
    return Allocate(PagedPool, size, kPageableTag, driver.poolZeroing);
  }
  return Allocate(driver.nonPagedPool, size, kNonPageableTag, driver.poolZeroing);
}

void* ReallocateModuleMemory(void* block, size_t size) {
  if (block == nullptr) return AllocateModuleMemory(size);
  void* grown = AllocateModuleMemory(size);
  if (grown == nullptr) return nullptr;
  const size_t old = (static_cast<BlockHeader*>(block) - 1)->size;
  std::memcpy(grown, block, old < size ? old : size);
  Free(block);
  return grown;
}

void FreeModuleMemory(void* block) { Free(block); }

// The rebuild of the driver's own image runs before the driver writes any variable of its own,
// so it reads the system version here rather than from the driver's state; its buffers are
// always zeroed by hand.
void* AllocateImageMemory(size_t size) { return Allocate(kernel::NonPagedPoolForThisSystem(), size, kImageTag, false); }

void FreeImageMemory(void* block) { Free(block); }

}  // namespace cm::core
