// Byte helpers every family uses: ranges, big-endian words, constant-time comparison, XOR,
// and zeroisation the compiler may not remove.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace cm::core {

// A run of input bytes (null with length 0 is an absent value), and a run of output bytes
// whose size is the capacity.
using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

// The size of a span known to fit the 32-bit lengths of the table's arguments.
inline uint32_t Length32(ByteSpan bytes) { return static_cast<uint32_t>(bytes.size()); }

// Zeroes memory through a call the compiler cannot prove dead.
void SecureZero(void* data, size_t length);

// The same for a size known when compiling, where the call would cost as much as a small
// object's work: one 8-byte store per word, kept by the barrier. Written out store by store,
// because GCC turns a memset of a hundred-odd bytes into `rep stos`, whose start-up alone
// costs more than the stores.
template <size_t kBytes>
inline void SecureZeroFixed(void* data) {
  static_assert(kBytes % 8 == 0, "whole words only");
  // Inlined, with the pointer captured by value: out of line, capturing by reference, a SHA-512
  // record's 27 stores each reloaded the pointer through the closure.
  [bytes = static_cast<uint8_t*>(data)]<size_t... kWord>(std::index_sequence<kWord...>) __attribute__((always_inline)) {
    constexpr uint64_t kZero = 0;
    (std::memcpy(bytes + 8 * kWord, &kZero, 8), ...);
  }(std::make_index_sequence<kBytes / 8>());
  __asm__ volatile("" : : "r"(data) : "memory");
}

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof(x));
  return __builtin_bswap32(x);  // the module runs on x86-64 only: little-endian
}

inline void StoreBigEndian32(uint8_t* p, uint32_t x) {
  x = __builtin_bswap32(x);
  std::memcpy(p, &x, sizeof(x));
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof(x));
  return __builtin_bswap64(x);
}

inline void StoreBigEndian64(uint8_t* p, uint64_t x) {
  x = __builtin_bswap64(x);
  std::memcpy(p, &x, sizeof(x));
}

inline uint32_t LoadLittleEndian32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof(x));
  return x;
}

inline void StoreLittleEndian32(uint8_t* p, uint32_t x) { std::memcpy(p, &x, sizeof(x)); }

inline uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof(x));
  return x;
}

// Whether the two ranges hold the same bytes, in time that depends on the length only: keys,
// schedules and secrets are compared with it. Word-wise, as PBKDF2 and the generators call it
// on hot paths.
bool ConstantTimeEqual(const void* a, const void* b, size_t length);

// out[i] ^= in[i] for `length` bytes, a word at a time.
void XorInto(uint8_t* out, const uint8_t* in, size_t length);

}  // namespace cm::core
