/*
 * Out-of-line byte helpers: zeroing that dead-store elimination cannot remove, a comparison whose
 * time depends on length only, and in-place XOR. The word loops copy through memcpy so unaligned
 * pointers are fine, then finish any tail byte by byte.
 */
#include "core/bytes.h"

namespace cm::core {
namespace {

// Called through a volatile pointer, the store cannot be removed as dead.
void* (*volatile g_memset)(void*, int, size_t) = std::memset;

}  // namespace

void SecureZero(void* data, size_t length) {
  // A zero length skips the call entirely, so a null pointer with length 0 never reaches memset.
  if (length != 0) g_memset(data, 0, length);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  uint64_t difference = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    difference |= u ^ v;
  }
  for (; i < length; ++i) difference |= static_cast<uint64_t>(x[i] ^ y[i]);
  return difference == 0;
}

void XorInto(uint8_t* out, const uint8_t* in, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, out + i, 8);
    std::memcpy(&b, in + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < length; ++i) out[i] ^= in[i];
}

}  // namespace cm::core
