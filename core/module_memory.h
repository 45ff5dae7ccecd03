// The module's working memory. Each frame supplies the three functions (the process heap in
// the libraries, pool memory in the driver, the C heap on the host); nothing else in the
// module allocates. New blocks come back zeroed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace cm::core {

void* AllocateModuleMemory(size_t size);
void* ReallocateModuleMemory(void* block, size_t size);
void FreeModuleMemory(void* block);

// The image copies of the driver's integrity test (pool tagged apart from working memory in
// the driver; module memory everywhere else). New blocks come back zeroed.
void* AllocateImageMemory(size_t size);
void FreeImageMemory(void* block);

// Working memory of one call: allocated zeroed, wiped and freed when it goes out of scope.
// data() is null when the allocation failed.
class ModuleBuffer {
 public:
  explicit ModuleBuffer(size_t size) : size_(size), data_(static_cast<uint8_t*>(AllocateModuleMemory(size))) {}
  ~ModuleBuffer() {
    if (data_ == nullptr) return;
    SecureZero(data_, size_);
    FreeModuleMemory(data_);
  }
  ModuleBuffer(const ModuleBuffer&) = delete;
  ModuleBuffer& operator=(const ModuleBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  MutableByteSpan span() const { return {data_, size_}; }

 private:
  size_t size_;
  uint8_t* data_;
};

}  // namespace cm::core
