// The kernel pools: every live block with its tag, pool type and owning driver. Blocks carry a
// guard area behind them, checked when they are freed and when their driver goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/ferrokern/ferrokern.h"

namespace ferrokern {

class Pool {
 public:
  struct Block {
    PoolBlock info;
    const Driver* owner = nullptr;
  };
  enum class FreeOutcome { Freed, WrongTag, Unknown };

  ~Pool();

  // fill: 0 for a zeroed block; any other value is what fresh pool holds.
  void* Allocate(size_t size, uint32_t tag, uint32_t type, const Driver* owner, uint8_t fill);
  // Frees the block when tag is absent or matches; found receives the block either way.
  FreeOutcome Free(void* address, std::optional<uint32_t> tag, Block& found, bool& overrun);
  std::vector<PoolBlock> Blocks(const Driver* owner) const;
  // Every block ever allocated (by owner, or by anyone when null), in order.
  std::vector<PoolBlock> Allocated(const Driver* owner) const;
  // Frees every block of owner, returning them (with overrun set for damaged guard areas).
  struct Taken {
    PoolBlock info;
    bool overrun = false;
  };
  std::vector<Taken> TakeAll(const Driver* owner);

 private:
  static constexpr size_t kGuard = 16;
  static constexpr uint8_t kGuardByte = 0xFD;
  static bool GuardIntact(uintptr_t address, size_t size);

  mutable std::mutex mutex_;
  std::map<uintptr_t, Block> blocks_;
  std::vector<Block> allocated_;
};

}  // namespace ferrokern
