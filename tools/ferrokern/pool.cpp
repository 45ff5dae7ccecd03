/*
 * Keeps kernel pool blocks in malloc memory, each followed by kGuard guard bytes, all under one
 * mutex. blocks_ maps each live block's address to its record and owner, and Free and TakeAll
 * check the guard bytes when they release a block. allocated_ keeps a copy of every block
 * allocated, and no call removes from it. Blocks lists live blocks in address order and Allocated
 * lists all of them in allocation order, where a null owner means any owner; TakeAll, by contrast,
 * takes only blocks whose owner is null.
 */
#include "tools/ferrokern/pool.h"

#include <cstdlib>
#include <cstring>

namespace ferrokern {

Pool::~Pool() {
  // Blocks still live when the pool goes away are released without a guard check.
  for (auto& [address, block] : blocks_) std::free(reinterpret_cast<void*>(address));
}

bool Pool::GuardIntact(uintptr_t address, size_t size) {
  const auto* guard = reinterpret_cast<const uint8_t*>(address) + size;
  for (size_t i = 0; i < kGuard; ++i) {
    if (guard[i] != kGuardByte) return false;
  }
  return true;
}

void* Pool::Allocate(size_t size, uint32_t tag, uint32_t type, const Driver* owner, uint8_t fill) {
  // malloc's blocks are 16-byte aligned on x64, as pool blocks are.
  auto* memory = static_cast<uint8_t*>(std::malloc(size + kGuard));
  if (memory == nullptr) return nullptr;
  std::memset(memory, fill, size);
  std::memset(memory + size, kGuardByte, kGuard);
  const auto address = reinterpret_cast<uintptr_t>(memory);
  std::lock_guard lock(mutex_);
  blocks_[address] = Block{PoolBlock{address, size, tag, type}, owner};
  allocated_.push_back(blocks_[address]);
  return memory;
}

Pool::FreeOutcome Pool::Free(void* address, std::optional<uint32_t> tag, Block& found, bool& overrun) {
  std::lock_guard lock(mutex_);
  const auto it = blocks_.find(reinterpret_cast<uintptr_t>(address));
  if (it == blocks_.end()) return FreeOutcome::Unknown;
  found = it->second;
  // A wrong tag returns with found filled in, the block still live and overrun untouched.
  if (tag && *tag != it->second.info.tag) return FreeOutcome::WrongTag;
  overrun = !GuardIntact(it->first, it->second.info.size);
  std::free(address);
  blocks_.erase(it);
  return FreeOutcome::Freed;
}

std::vector<PoolBlock> Pool::Blocks(const Driver* owner) const {
  std::lock_guard lock(mutex_);
  std::vector<PoolBlock> result;
  for (const auto& [address, block] : blocks_) {
    if (owner == nullptr || block.owner == owner) result.push_back(block.info);
  }
  return result;
}

std::vector<PoolBlock> Pool::Allocated(const Driver* owner) const {
  std::lock_guard lock(mutex_);
  std::vector<PoolBlock> result;
  for (const Block& block : allocated_) {
    if (owner == nullptr || block.owner == owner) result.push_back(block.info);
  }
  return result;
}

std::vector<Pool::Taken> Pool::TakeAll(const Driver* owner) {
  std::lock_guard lock(mutex_);
  std::vector<Taken> taken;
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    taken.push_back(Taken{it->second.info, !GuardIntact(it->first, it->second.info.size)});
    std::free(reinterpret_cast<void*>(it->first));
    it = blocks_.erase(it);
  }
  return taken;
}

}  // namespace ferrokern
